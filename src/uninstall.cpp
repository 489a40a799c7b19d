// The hook comes out of Equalizer APO's config.txt through an elevated unsetup run.
#include "uninstall.h"

#include <chrono>

#include "bridge.h"
#include "hook_install.h"
#include "install.h"
#include "paths.h"
#include "platform.h"
#include "scripts.h"
#include "text.h"

namespace quillmere {

namespace {

constexpr std::string_view errorTitle = "제거 오류";
constexpr auto endWait = std::chrono::seconds(20);

// Ends every process of this user that runs the installed copy; true when there was one.
Result<bool> endInstalledCopies(const std::string& copy) {
    auto processes = platform::userProcesses();
    if (processes.failed()) return processes.error();
    bool found = false;
    for (const platform::ProcessInfo& process : *processes) {
        if (!equalFold(process.path, copy)) continue;
        found = true;
        if (Error err = platform::endProcess(process, endWait)) return err;
    }
    return found;
}

// Whether the config folder holds something of ours: a hook block or the gain file.
bool hookFound(const std::string& dir) {
    auto content = readConfig(dir);
    if (!content.failed() && withoutHookBlock(*content)) return true;
    return !platform::statPath(joinPath({dir, gainFileName}));
}

}  // namespace

void uninstall() {
    auto self = platform::executablePath();
    if (self.failed()) return;
    const std::string folder = installFolder();
    const std::string copy = installedCopy(folder);

    // Nothing changes before the service is gone: it rewrites the gain file while it runs.
    auto ended = endInstalledCopies(copy);
    if (ended.failed())
        return platform::message(errorTitle,
                                 "실행 중인 연결 프로그램을 종료하지 못해 제거를 멈췄습니다. "
                                 "아무것도 지우지 않았습니다.\n" +
                                     ended.error().text());
    bool found = *ended;

    auto dir = configDir();
    if (!dir.failed()) {
        found = hookFound(*dir) || found;
        // 0 dB at once, with the user's own rights, so the sound is never left boosted even
        // if the elevation below is declined. Failing is no error: nothing may be installed.
        static_cast<void>(writeGainFile(*dir, unityGain));
        // The running program, not the installed copy, is elevated, so the copy can go.
        if (Error err = powershell(elevatedUnsetupScript(*self)))
            return platform::message("제거 실패 또는 취소",
                                     "관리자 제거가 완료되지 않았습니다. 바로가기와 프로그램 파일은 "
                                     "그대로 두었습니다. Uninstall.cmd를 다시 실행하세요.\n" +
                                         err.text());
    }

    if (Error err = powershell(shortcutRemovalScript()))
        return platform::message(errorTitle,
                                 "바탕화면 바로가기를 지우지 못했습니다. 프로그램 파일은 그대로 "
                                 "두었습니다. Uninstall.cmd를 다시 실행하세요.\n" +
                                     err.text());

    std::string stays;
    if (equalFold(*self, copy)) {
        found = true;
        stays += "\n설치된 프로그램으로 제거를 실행해 프로그램 파일과 폴더는 남아 있습니다. "
                 "이 폴더를 직접 지우세요: " +
                 folder;
    } else if (auto removed = platform::deleteFile(copy); removed.failed()) {
        found = true;
        stays += "\n프로그램 파일을 지우지 못했습니다: " + removed.error().text();
    } else {
        auto gone = platform::removeEmptyFolder(folder);
        if (gone.failed()) stays += "\n설치 폴더를 지우지 못했습니다: " + gone.error().text();
        found = found || *removed || gone.failed() || *gone;
    }

    std::string text = found ? "퀼미어 PC 연결을 제거했습니다."
                             : "퀼미어 PC 연결이 설치되어 있지 않아 제거할 것이 없었습니다.";
    text += dir.failed() ? "\nEqualizer APO 기본 설정을 찾지 못해 Equalizer APO 연결 설정은 "
                        "건드리지 않았습니다."
                      : "\nEqualizer APO 설정 폴더의 config.txt 백업 파일"
                        "(config.txt.quillmere-*.bak)은 지우지 않았습니다.";
    platform::message("제거 완료", text + stays);
}

}  // namespace quillmere
