// Uninstall mode: ends the installed copy, unsetup elevated, removes the shortcut, the copy
// and its folder if empty, and tells what stays.
#pragma once


namespace quillmere {

// Always returns (exit status 0).
void uninstall();

}  // namespace quillmere
