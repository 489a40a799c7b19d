// Child processes: Windows command-line quoting and the error texts of a child run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform.h"

namespace quillmere {

// Joins arguments into one Windows command line, separated by single spaces and quoted by
// the rules that CommandLineToArgvW undoes. argv[0] is the program name as given.
std::string windowsCommandLine(const std::vector<std::string>& argv);

// "exit status N"; statuses of 65536 and above as "exit status 0x..." in lower-case hex.
std::string exitStatusText(std::uint32_t status);

// The error text of a finished child run; an empty Error for exit status 0.
Error childError(std::string_view program, const platform::ChildOutcome& outcome);

// Runs a program from PATH and captures its output (see platform::runChild).
struct RunResult {
    std::string output;
    Error error;
};
RunResult run(std::string_view program, const std::vector<std::string>& args);

}  // namespace quillmere
