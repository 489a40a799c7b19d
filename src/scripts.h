// The PowerShell scripts of install and uninstall mode and how they are handed to powershell.exe.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace quillmere {

// The file name of the program's shortcuts.
inline constexpr std::string_view shortcutName = "퀼미어 PC 연결.lnk";

// PowerShell's literal-string form: enclosed in apostrophes, with each of the five
// single-quote characters (U+0027, U+2018, U+2019, U+201A, U+201B) doubled, since
// PowerShell ends a single-quoted string at any of them.
std::string singleQuoted(std::string_view text);

// Starts the installed copy elevated with "-setup <sid>", waits, exits with its code.
std::string elevatedSetupScript(std::string_view installedCopy, std::string_view sid);

// Starts the program elevated with "-unsetup", waits, exits with its code.
std::string elevatedUnsetupScript(std::string_view program);

// Saves the desktop shortcut to the installed copy.
std::string shortcutScript(std::string_view installedCopy, std::string_view installFolder);

// Deletes the desktop shortcut if the desktop holds it.
std::string shortcutRemovalScript();

// UTF-16 little-endian bytes, no byte-order mark; invalid UTF-8 bytes become U+FFFD.
std::string utf16le(std::string_view utf8);

// RFC 4648 base64, standard alphabet, padded, one line.
std::string base64(std::string_view bytes);

// The -EncodedCommand text of a script.
std::string encodedCommand(std::string_view script);

// Runs a script in a hidden powershell.exe and waits for it; the error carries its output.
Error powershell(std::string_view script);

}  // namespace quillmere
