// The hook comes out of Equalizer APO's config.txt through an elevated unsetup run.
#include "uninstall.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "bridge.h"
#include "hook_install.h"
#include "install.h"
#include "paths.h"
#include "platform.h"
#include "scripts.h"
#include "sign_in.h"
#include "text.h"
#include "token_store.h"

namespace quillmere {

namespace {

constexpr std::string_view errorTitle = "제거 오류";

// The user's SID as unsetup takes it: nothing when it cannot be read.
std::optional<std::string_view> asSid(const std::string& user) {
    if (user.empty()) return std::nullopt;
    return user;
}

// Whether the config folder holds something of this user's: a hook block or the gain file,
// unless they are there for others set up on the PC and this user is not recorded.
bool hookFound(const std::string& dir, const std::string& user) {
    auto content = readConfig(dir);
    const bool found =
        (!content.failed() && withoutHookBlock(*content)) || !platform::statPath(joinPath({dir, gainFileName}));
    if (!found || !othersSetUpHere(asSid(user))) return found;
    const auto records = platform::userRecords();
    return !records.failed() && std::ranges::find(*records, user) != records->end();
}

Removal removal(const Result<bool>& removed) {
    if (removed.failed()) return {true, removed.error().text()};
    return {*removed, {}};
}

// The steps of uninstall, each adding to the record, up to the first that fails.
void removeAll(const std::string& self, UninstallRecord& record) {
    using Stop = UninstallRecord::Stop;
    const std::string copy = installedCopy(record.folder);
    const auto stop = [&](Stop step, const Error& err) {
        record.stop = step;
        record.stopError = err.text();
    };

    // Nothing changes before the service is gone: it rewrites the gain file while it runs.
    auto ended = endInstalledCopies(copy);
    if (ended.failed()) return stop(Stop::copyStillRunning, ended.error());
    record.endedCopy = *ended;

    if (auto dir = configDir(); !dir.failed()) {
        record.configFound = true;
        // This user's part goes, and the hook with it unless others are set up too. Without a
        // SID that can be read, unsetup keeps the hook while anyone is recorded.
        const auto sid = platform::userSid();
        const std::string user = !sid.failed() && validSid(*sid) ? *sid : std::string();
        record.hookFound = hookFound(*dir, user);
        // 0 dB at once, with the user's own rights, so the sound is never left boosted even
        // if the elevation below is declined. Failing is no error: nothing may be installed.
        static_cast<void>(writeGainFile(*dir, unityGain));
        // The running program, not the installed copy, is elevated, so the copy can go.
        if (Error err = powershell(elevatedUnsetupScript(self, user))) return stop(Stop::unsetupFailed, err);
        record.keptForOthers = othersSetUpHere(asSid(user));
    }

    if (Error err = powershell(shortcutRemovalScript(), shortcutScriptLimit))
        return stop(Stop::shortcutRemovalFailed, err);
    record.startMenu = removal(platform::deleteStartMenuShortcut(shortcutName));
    record.appEntry = removal(platform::deleteAppEntry(appEntryKey));
    static_cast<void>(platform::deleteSignInValue(platform::SignInKey::run, signInValueName));
    static_cast<void>(platform::deleteSignInValue(platform::SignInKey::approved, signInValueName));
    // The kept pairing token lies in the install folder, which goes only when empty.
    if (const std::string token = tokenFile(); !token.empty()) static_cast<void>(platform::deleteFile(token));

    // What an upgrade may have left beside the copy; no process of it runs any more.
    static_cast<void>(platform::deleteFile(copy + std::string(platform::newFileSuffix)));
    for (const std::string& aside : asideNames(copy)) static_cast<void>(platform::deleteFile(aside));
    record.ranFromCopy = equalFold(self, copy);
    if (record.ranFromCopy) {
        // Started in the folder above the install folder, so that it does not hold the one it
        // is to remove.
        const Error helper = startPowershell(laterRemovalScript(platform::currentProcessId(), copy, record.folder),
                                             joinPath({record.folder, ".."}));
        record.laterRemoval = helper.text();
        record.copy.found = true;
        return;
    }
    record.copy = removal(platform::deleteFile(copy));
    if (record.copy.error.empty()) record.installFolder = removal(platform::removeEmptyFolder(record.folder));
}

}  // namespace

Notice uninstallNotice(const UninstallRecord& record) {
    using Stop = UninstallRecord::Stop;
    switch (record.stop) {
        case Stop::copyStillRunning:
            return {std::string(errorTitle),
                    "실행 중인 연결 프로그램을 종료하지 못해 제거를 멈췄습니다. 아무것도 지우지 "
                    "않았습니다.\n" + record.stopError};
        case Stop::unsetupFailed:
            return {"제거 실패 또는 취소",
                    "관리자 제거가 완료되지 않았습니다. 바로가기와 프로그램 파일은 그대로 "
                    "두었습니다. 설정 → 앱에서 다시 제거하거나 Uninstall.cmd를 다시 실행하세요.\n" +
                        record.stopError};
        case Stop::shortcutRemovalFailed:
            return {std::string(errorTitle),
                    "바탕화면 바로가기를 지우지 못했습니다. 프로그램 파일은 그대로 두었습니다. "
                    "설정 → 앱에서 다시 제거하거나 Uninstall.cmd를 다시 실행하세요.\n" +
                        record.stopError};
        case Stop::none:
            break;
    }
    // The desktop shortcut does not count: its removal script reports nothing back.
    const bool found = record.endedCopy || record.hookFound || record.startMenu.found || record.appEntry.found ||
                       record.copy.found || record.installFolder.found;
    std::string text = found ? "퀼미어 PC 연결을 제거했습니다."
                             : "퀼미어 PC 연결이 설치되어 있지 않아 제거할 것이 없었습니다.";
    if (record.keptForOthers)
        text += "\n이 PC의 다른 사용자에게는 퀼미어 PC 연결이 계속 설정되어 있어 Equalizer APO 연결 "
                "설정은 그대로 두었습니다.";
    text += record.configFound ? "\nEqualizer APO 설정 폴더의 config.txt 백업 파일"
                                 "(config.txt.quillmere-*.bak)은 지우지 않았습니다."
                               : "\nEqualizer APO 기본 설정을 찾지 못해 Equalizer APO 연결 설정은 "
                                 "건드리지 않았습니다.";
    if (!record.startMenu.error.empty())
        text += "\n시작 메뉴 바로가기를 지우지 못했습니다: " + record.startMenu.error;
    if (!record.appEntry.error.empty()) text += "\n앱 목록의 항목을 지우지 못했습니다: " + record.appEntry.error;
    if (record.ranFromCopy && !record.laterRemoval.empty())
        text += "\n설치된 프로그램으로 제거를 실행해 프로그램 파일과 폴더는 남아 있습니다. "
                "이 폴더를 직접 지우세요: " + record.folder;
    if (!record.copy.error.empty()) text += "\n프로그램 파일을 지우지 못했습니다: " + record.copy.error;
    if (!record.installFolder.error.empty())
        text += "\n설치 폴더를 지우지 못했습니다: " + record.installFolder.error;
    return {"제거 완료", text};
}

void uninstall() {
    auto self = platform::executablePath();
    if (self.failed()) return;
    UninstallRecord record;
    record.folder = installFolder();
    removeAll(*self, record);
    const Notice notice = uninstallNotice(record);
    platform::message(notice.title, notice.text);
}

}  // namespace quillmere
