// Install mode: the per-user copy, the elevated setup run, the shortcuts, the Apps entry and the
// first start.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "error.h"
#include "install_folder.h"
#include "platform/registry.h"

namespace quillmere {

// Copy, elevated setup, Apps entry, shortcuts, launch. Always returns (exit status 0).
void install();

// The names an old installed copy goes to when Windows will not let the new one replace it while
// it is still mapped: copy.old, then copy.old-1 to copy.old-9, so that an upgrade finds a free one
// while those of earlier upgrades are still in use.
std::vector<std::string> asideNames(std::string_view copy);

// Deletes every aside name that it can (one still in use stays) and returns the first that is
// free for this upgrade; empty when each one is still in use.
std::string clearAside(std::string_view copy);

// Ends every process of this user that runs the installed copy, waiting up to 20 s for each;
// true when there was one. Install ends them before it replaces the copy, uninstall before it
// changes anything.
Result<bool> endInstalledCopies(const std::string& copy);

// The key of the program's entry in the list of installed apps.
inline constexpr std::string_view appEntryKey = QUILLMERE_INSTALL_NAME;

// The values of that entry for an installed copy of size bytes, installed on date (local time).
std::vector<platform::RegistryValue> appEntryValues(std::string_view copy, std::string_view folder,
                                                    std::uint64_t size, const std::tm& date);

}  // namespace quillmere
