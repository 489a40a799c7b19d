// Starting child processes the same way on every system (see launch.h), on the steps that
// launch_system.h asks of each.
#include "platform/launch.h"

#include "platform/launch_system.h"

namespace quillmere::platform {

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
