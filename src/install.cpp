#include "install.h"

#include <chrono>
#include <cstdio>

#include "bridge.h"
#include "build_config.h"
#include "child_process.h"
#include "mode_flags.h"
#include "paths.h"
#include "platform.h"
#include "scripts.h"
#include "sign_in.h"
#include "text.h"

namespace quillmere {

namespace {

constexpr std::string_view installError = "설치 오류";

}  // namespace

std::vector<std::string> asideNames(std::string_view copy) {
    constexpr int count = 10;
    std::vector<std::string> names;
    names.reserve(count);
    names.push_back(std::string(copy) + ".old");
    for (int i = 1; i < count; ++i) names.push_back(std::string(copy) + ".old-" + std::to_string(i));
    return names;
}

std::string clearAside(std::string_view copy) {
    std::string free;
    for (std::string& name : asideNames(copy)) {
        const bool gone = !platform::deleteFile(name).failed();
        if (gone && free.empty()) free = std::move(name);
    }
    return free;
}

Result<bool> endInstalledCopies(const std::string& copy) {
    auto processes = platform::userProcesses();
    if (processes.failed()) return processes.error();
    bool found = false;
    for (const platform::ProcessInfo& process : *processes) {
        if (!equalFold(process.path, copy)) continue;
        found = true;
        if (Error err = platform::endProcess(process, std::chrono::seconds(20))) return err;
    }
    return found;
}

std::vector<platform::RegistryValue> appEntryValues(std::string_view copy, std::string_view folder,
                                                    std::uint64_t size, const std::tm& date) {
    char day[40];
    std::snprintf(day, sizeof day, "%04d%02d%02d", date.tm_year + 1900, date.tm_mon + 1, date.tm_mday);
    const std::string path(copy);
    return {
        {"DisplayName", std::string(QUILLMERE_DISPLAY_NAME)},
        {"DisplayVersion", std::string(QUILLMERE_VERSION)},
        {"Publisher", std::string("Quillmere")},
        {"DisplayIcon", path},
        {"InstallLocation", std::string(folder)},
        {"UninstallString", modeCommand(path, uninstallFlag)},
        {"NoModify", 1u},
        {"NoRepair", 1u},
        {"EstimatedSize", static_cast<std::uint32_t>((size + 1023) / 1024)},
        {"InstallDate", std::string(day)},
    };
}

void install() {
    if (auto dir = configDir(); dir.error()) return platform::message("설치 확인", dir.error().text());
    auto sid = platform::userSid();
    if (sid.error()) return platform::message(installError, sid.error().text());
    auto self = platform::executablePath();
    if (self.error()) return;

    const std::string folder = installFolder();
    if (Error err = platform::makeDirs(folder, 0700))
        return platform::message(installError, err.text());
    const std::string copy = installedCopy(folder);

    std::uint64_t size = 0;  // of the program, for the Apps entry
    if (!equalFold(self.value(), copy)) {
        auto bytes = platform::readFile(self.value());
        if (bytes.error()) return;
        const auto notCopied = [](const Error& err) {
            platform::message(installError, "기존 연결 프로그램을 종료한 뒤 다시 설치하세요.\n" + err.text());
        };
        // An upgrade: the copy that runs holds its file, and a new one starts at the end.
        const auto ended = endInstalledCopies(copy);
        if (ended.failed()) return notCopied(ended.error());
        // What earlier upgrades put aside goes once its processes have ended.
        if (Error err = platform::replaceFile(copy, bytes.value(), 0700, clearAside(copy))) {
            if (!*ended) return notCopied(err);
            // The old copy is still whole: it serves again, as it did before this run.
            if (const Error relaunched = launch(copy, folder))
                return platform::message(installError,
                                         "새 버전을 쓰지 못해 설치를 멈췄고, 이전 버전도 다시 시작하지 "
                                         "못했습니다.\n" + err.text() + "\n" + relaunched.text());
            return platform::message(installError,
                                     "새 버전을 쓰지 못해 설치를 멈추고 이전 버전을 다시 시작했습니다.\n" +
                                         err.text());
        }
        size = bytes->size();
    }

    if (Error err = powershell(elevatedSetupScript(copy, sid.value())))
        return platform::message("설치 실패 또는 취소",
                                 "관리자 설치가 완료되지 않았습니다.\n" + err.text());
    // Settings lists the program and removes it through -uninstall. Without the entry the
    // program still works and Uninstall.cmd still removes it, so a failure is not told.
    if (size == 0) {  // run from the installed copy itself: nothing was read yet
        const auto program = platform::readFile(copy);
        if (!program.failed()) size = program->size();
    }
    static_cast<void>(platform::writeAppEntry(
        appEntryKey, appEntryValues(copy, folder, size, platform::localTime(std::time(nullptr)))));
    // Starts at every sign-in, unless the user turned that off in Settings, Task Manager or the
    // icon's menu: Windows keeps that choice apart (StartupApproved), which is left as it is.
    static_cast<void>(
        platform::writeSignInValue(platform::SignInKey::run, signInValueName, signInCommand(copy)));
    if (powershell(shortcutScript(copy, folder), shortcutScriptLimit))
        platform::message("바로가기 안내",
                          "연결 설정은 완료됐습니다. 바탕화면 바로가기 생성에 실패했습니다. "
                          "Start.cmd로 실행하세요.");
    // Started in the install folder, as the shortcut starts it, so that it holds no handle on
    // the folder this run was started from.
    const Error launched = launch(copy, folder);
    // Found by name in the Start menu; the desktop shortcut and Start.cmd remain without it.
    // Saved once the copy runs: under Wine the shell's handling of a new shortcut could hold
    // up the first window of a program started right after it.
    static_cast<void>(platform::saveStartMenuShortcut(shortcutName, copy, folder));
    if (launched) platform::message("실행 오류", launched.text());
}

}  // namespace quillmere
