#include "child_process.h"

#include <cstdio>

namespace quillmere {

std::string windowsCommandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty()) line.push_back(' ');
        const bool enclose = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
        if (enclose) line.push_back('"');
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                // Backslashes before a quote are doubled, and the quote gets one of its own.
                line.append(backslashes * 2 + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            backslashes = 0;
            line.push_back(c);
        }
        // Backslashes at the end of an enclosed argument would escape the closing quote.
        line.append(enclose ? backslashes * 2 : backslashes, '\\');
        if (enclose) line.push_back('"');
    }
    return line;
}

std::string exitStatusText(std::uint32_t status) {
    char buf[40];
    if (status < 65536)
        std::snprintf(buf, sizeof buf, "exit status %u", static_cast<unsigned>(status));
    else
        std::snprintf(buf, sizeof buf, "exit status 0x%x", static_cast<unsigned>(status));
    return buf;
}

Error childError(std::string_view program, const platform::ChildOutcome& outcome) {
    using Kind = platform::ChildOutcome::Kind;
    switch (outcome.kind) {
        case Kind::exited:
            if (outcome.status == 0) return {};
            return Error(exitStatusText(outcome.status));
        case Kind::notFound:
            return Error("exec: \"" + std::string(program) +
                         "\": executable file not found in %PATH%");
        case Kind::startFailed:
            return Error("fork/exec " + outcome.path + ": " + outcome.systemText);
        case Kind::signalled:
            return Error("signal: " + std::to_string(outcome.status));
    }
    return Error("unknown child outcome");
}

RunResult run(std::string_view program, const std::vector<std::string>& args) {
    platform::ChildOutcome outcome = platform::runChild(program, args);
    Error error = childError(program, outcome);
    return {std::move(outcome.output), std::move(error)};
}

}  // namespace quillmere
