// Where the program is installed for the user: read by install and uninstall, and by the service
// for the pairing token it keeps there.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// The install folder (LOCALAPPDATA\QuillmerePC) and the installed copy's path in it.
std::string installFolder();
std::string installedCopy(std::string_view folder);

}  // namespace quillmere
