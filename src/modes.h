// The three modes of the program and the operations they are made of.
#pragma once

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

// Install mode: copy, elevated setup, shortcut, launch. Always returns (exit status 0).
void install();
// Runs a script in a hidden powershell.exe; the error carries its output.
Error powershell(std::string_view script);

}  // namespace quillmere
