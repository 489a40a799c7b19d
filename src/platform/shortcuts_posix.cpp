// POSIX stand-in: the Start menu is a folder named by an environment variable (see shortcuts.h).
#include "platform/shortcuts.h"

#include "platform/files.h"
#include "platform/posix_support.h"
#include "platform/system.h"

namespace quillmere::platform {

namespace {

constexpr std::string_view programsFolderVariable = "QUILLMERE_PROGRAMS_FOLDER";

}  // namespace

Error saveStartMenuShortcut(std::string_view name, const std::string& target, const std::string& folder) {
    const auto path = posix::standInPath(programsFolderVariable, name);
    if (!path) return Error(std::string(programsFolderVariable) + " is not set: no Start menu");
    return posix::writeFile(*path, "target=" + target + "\nfolder=" + folder + "\nicon=" + target + "\n", 0600);
}

Result<bool> deleteStartMenuShortcut(std::string_view name) {
    const auto path = posix::standInPath(programsFolderVariable, name);
    if (!path) return false;
    return deleteFile(*path);
}

}  // namespace quillmere::platform
