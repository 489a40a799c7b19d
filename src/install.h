// Install mode: the per-user copy, the elevated setup run, the shortcut and the first start.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// Copy, elevated setup, shortcut, launch. Always returns (exit status 0).
void install();

// The install folder (LOCALAPPDATA\QuillmerePC) and the installed copy's path in it.
std::string installFolder();
std::string installedCopy(std::string_view folder);

}  // namespace quillmere
