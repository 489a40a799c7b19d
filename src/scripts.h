// The PowerShell scripts of install and uninstall mode and how they are handed to powershell.exe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "build_config.h"
#include "error.h"

namespace quillmere {

// The file name of the program's shortcuts.
inline constexpr std::string_view shortcutName = QUILLMERE_DISPLAY_NAME ".lnk";

// PowerShell's literal-string form: enclosed in apostrophes, with each of the five
// single-quote characters (U+0027, U+2018, U+2019, U+201A, U+201B) doubled, since
// PowerShell ends a single-quoted string at any of them.
std::string singleQuoted(std::string_view text);

// Starts the installed copy elevated with "-setup <sid>", waits, exits with its code.
std::string elevatedSetupScript(std::string_view installedCopy, std::string_view sid);

// Starts the program elevated with "-unsetup <sid>" ("-unsetup" alone when sid is empty),
// waits, exits with its code.
std::string elevatedUnsetupScript(std::string_view program, std::string_view sid);

// Saves the desktop shortcut to the installed copy.
std::string shortcutScript(std::string_view installedCopy, std::string_view installFolder);

// Deletes the desktop shortcut if the desktop holds it.
std::string shortcutRemovalScript();

// The two shortcut scripts wait for nobody, so a PowerShell that hangs on them is ended.
inline constexpr std::chrono::seconds shortcutScriptLimit{60};

// Waits until the process with the id has ended, then deletes the installed copy (trying again
// for a while, in case the system still holds the file) and the install folder if it is empty.
std::string laterRemovalScript(std::uint32_t processId, std::string_view installedCopy,
                               std::string_view installFolder);

// UTF-16 little-endian bytes, no byte-order mark; invalid UTF-8 bytes become U+FFFD.
std::string utf16le(std::string_view utf8);

// RFC 4648 base64, standard alphabet, padded, one line.
std::string base64(std::string_view bytes);

// The -EncodedCommand text of a script.
std::string encodedCommand(std::string_view script);

// Runs a script in a hidden powershell.exe and waits for it, at most limit when one is given;
// the error carries its output.
Error powershell(std::string_view script, std::optional<std::chrono::seconds> limit = std::nullopt);

// Starts a script in a hidden powershell.exe in folder and does not wait for it; the error
// says why it could not be started.
Error startPowershell(std::string_view script, const std::string& folder);

}  // namespace quillmere
