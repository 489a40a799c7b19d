// The modes of the program and the operations they are made of.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quillmere {

// Picks the mode from the arguments (args[0] is the program) and returns the exit status.
int runMain(const std::vector<std::string>& args);

// Service mode: serves until the quit hook closes the server. Always 0.
int runService();

// Setup mode: hooks config.txt, writes the first gain file and grants the SID modify rights
// on it. 0 on success; 1 on a wrong argument count (silently) or after the failure notice.
int setup(const std::vector<std::string>& args);
Error installConfig(const std::string& dir, const std::string& sid);
Error grantControl(const std::string& path, const std::string& sid);
bool validSid(std::string_view sid);

// Unsetup mode, started elevated by uninstall mode: takes the hook block out of config.txt
// (with a backup) and then deletes the gain file, or resets it when config.txt still includes
// it elsewhere. 0 on success; 1 on a wrong argument count (silently) or after the failure notice.
int unsetup(const std::vector<std::string>& args);
Error uninstallConfig(const std::string& dir);
// config.txt's content without the hook block: every exact copy of it, then every block edited
// inside (BEGIN line to END line). nullopt when there is no block, which includes a lone marker.
std::optional<std::string> withoutHookBlock(std::string_view config);

// Install mode: copy, elevated setup, shortcut, launch. Always returns (exit status 0).
void install();
// The install folder (LOCALAPPDATA\QuillmerePC) and the installed copy's path in it.
std::string installFolder();
std::string installedCopy(std::string_view folder);

// Uninstall mode: ends the installed copy, unsetup elevated, removes the shortcut, the copy
// and its folder if empty, and tells what stays. Always returns (exit status 0).
void uninstall();
// Runs a script in a hidden powershell.exe; the error carries its output.
Error powershell(std::string_view script);

}  // namespace quillmere
