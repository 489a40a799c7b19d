// Starting child processes the same way on every system (see launch.h), on the steps that
// launch_system.h asks of each, and the Windows command line, built here so that both builds
// test it.
#include "platform/launch.h"

#include "platform/launch_system.h"

namespace quillmere::platform {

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

ChildOutcome runChild(std::string_view program, const std::vector<std::string>& args,
                      std::optional<std::chrono::seconds> limit) {
    ChildOutcome outcome;
    const std::string path = findProgram(program);
    if (path.empty()) {
        outcome.kind = ChildOutcome::Kind::notFound;
        return outcome;
    }
    Result<PipedChild> child = PipedChild::start(path, program, args);
    if (child.failed()) {
        outcome.kind = ChildOutcome::Kind::startFailed;
        outcome.failure = {path, child.error().text()};
        return outcome;
    }
    const Deadline deadline = limit ? Deadline(std::chrono::steady_clock::now() + *limit) : std::nullopt;
    // Read while the child runs, so output larger than the pipe never stalls it.
    while (child->readSome(outcome.output, deadline) == PipedChild::Read::some) {
    }
    // A child may close its output and still run on: it has until the limit to end.
    const std::optional<ChildExit> exit = child->waitUntil(deadline);
    if (!exit) {
        child->end();
        outcome.kind = ChildOutcome::Kind::timedOut;
        outcome.status = limit ? static_cast<std::uint32_t>(limit->count()) : 0;
        return outcome;
    }
    outcome.kind = exit->signalled ? ChildOutcome::Kind::signalled : ChildOutcome::Kind::exited;
    outcome.status = exit->status;
    return outcome;
}

ChildOutcome startHidden(std::string_view program, const std::vector<std::string>& args, const std::string& folder) {
    ChildOutcome outcome;
    const std::string path = findProgram(program);
    if (path.empty()) {
        outcome.kind = ChildOutcome::Kind::notFound;
    } else if (const Error failed = startUnwaited(path, program, args, folder)) {
        outcome.kind = ChildOutcome::Kind::startFailed;
        outcome.failure = {path, failed.text()};
    }
    return outcome;
}

}  // namespace quillmere::platform
