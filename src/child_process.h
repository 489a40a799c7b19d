// Child processes: the error texts of a child run and the text of a child's captured output.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform.h"

namespace quillmere {

// "exit status N"; statuses of 65536 and above as "exit status 0x..." in lower-case hex.
std::string exitStatusText(std::uint32_t status);

// The error text of a finished child run; an empty Error for exit status 0.
Error childError(std::string_view program, const platform::ChildOutcome& outcome);

// Runs a program from PATH and captures its output (see platform::runChild); past the limit,
// "<program> did not end within <n> s and was ended".
struct RunResult {
    std::string output;
    Error error;
};
RunResult run(std::string_view program, const std::vector<std::string>& args,
              std::optional<std::chrono::seconds> limit = std::nullopt);

// Starts the program at path in folder and does not wait (see platform::launchDetached):
// "fork/exec <path>: <system text>" when it cannot be started.
Error launch(const std::string& path, const std::string& folder);

// The text that a notice shows of a child's captured output. Valid UTF-8 stays byte for byte;
// other bytes go through decode (the platform's console code page). When the output holds
// "#< CLIXML", the serialised error stream of Windows PowerShell, the text is what came
// before that marker followed by the strings of its S="Error" records, in order and
// unescaped; progress and other records are dropped.
using Decoder = std::string (*)(std::string_view);
std::string childOutputText(std::string_view raw, Decoder decode = platform::consoleText);

}  // namespace quillmere
