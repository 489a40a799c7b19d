// Both find the config folder, do the work of hook_install.cpp, and tell a failure in one notice.
#include "setup.h"

#include <optional>
#include <string_view>

#include "bridge.h"
#include "hook_install.h"
#include "platform.h"

namespace quillmere {

namespace {

constexpr std::string_view failureTitle = "퀼미어 연결 설치 실패";

// Runs work(config folder) and gives the exit status. Elevated, every file it opens in the
// config folder must really lie in that folder.
template <class Work>
int inConfigFolder(Work work) {
    platform::confineConfigFiles(true);
    auto dir = configDir();
    Error err = dir.failed() ? dir.error() : work(*dir);
    if (!err) return 0;
    platform::message(failureTitle, err.text());
    return 1;
}

}  // namespace

int setup(const std::vector<std::string>& args) {
    if (args.size() != 3) return 1;
    return inConfigFolder([&](const std::string& dir) { return installConfig(dir, args[2]); });
}

int unsetup(const std::vector<std::string>& args) {
    if (args.size() != 2 && args.size() != 3) return 1;
    // Without a SID (as a program from before the records ran it), nobody's record goes, and the
    // hook goes only when nobody is recorded.
    std::optional<std::string_view> sid;
    if (args.size() == 3) sid = args[2];
    return inConfigFolder([&](const std::string& dir) { return uninstallConfig(dir, sid); });
}

}  // namespace quillmere
