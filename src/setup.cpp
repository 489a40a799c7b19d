// Both find the config folder, do the work of hook_install.cpp, and tell a failure in one notice.
#include "setup.h"

#include "bridge.h"
#include "hook_install.h"
#include "platform.h"

namespace quillmere {

namespace {

constexpr std::string_view failureTitle = "퀼미어 연결 설치 실패";

}  // namespace

int setup(const std::vector<std::string>& args) {
    if (args.size() != 3) return 1;
    // Elevated: every file it opens in the config folder must really lie in that folder.
    platform::confineConfigFiles(true);
    auto dir = configDir();
    Error err = dir.failed() ? dir.error() : installConfig(*dir, args[2]);
    if (!err) return 0;
    platform::message(failureTitle, err.text());
    return 1;
}

int unsetup(const std::vector<std::string>& args) {
    if (args.size() != 2) return 1;
    platform::confineConfigFiles(true);
    auto dir = configDir();
    Error err = dir.failed() ? dir.error() : uninstallConfig(*dir);
    if (!err) return 0;
    platform::message(failureTitle, err.text());
    return 1;
}

}  // namespace quillmere
