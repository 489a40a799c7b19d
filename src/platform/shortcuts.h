// The program's shortcut in the user's Start menu.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace quillmere::platform {

// Saves the shortcut `name` (a file name ending in ".lnk") in this user's Start menu Programs
// folder (FOLDERID_Programs), replacing one of that name: it starts target in folder and shows
// target's icon. POSIX stand-in: the file <name> in the folder that the variable
// QUILLMERE_PROGRAMS_FOLDER names, holding the lines "target=", "folder=" and "icon=" with
// their values; when that variable is unset or empty there is no Start menu and saving is an
// error.
Error saveStartMenuShortcut(std::string_view name, const std::string& target, const std::string& folder);

// Deletes that shortcut: true when it was there.
Result<bool> deleteStartMenuShortcut(std::string_view name);

}  // namespace quillmere::platform
