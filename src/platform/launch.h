// Starting child processes: waited for with their output captured, or left to run.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quillmere::platform {

// Why a program could not be started: the program as it was to be started and the
// system's reason. The core turns it into the error text.
struct StartFailure {
    std::string path;
    std::string systemText;
};

// How a child run ended; the core turns it into the error texts.
struct ChildOutcome {
    enum class Kind { exited, notFound, startFailed, signalled, timedOut };
    Kind kind = Kind::exited;
    StartFailure failure;      // startFailed: the program found in PATH and the reason
    std::uint32_t status = 0;  // exit status (exited), signal number (signalled) or the limit in s (timedOut)
    std::string output;        // standard output and error, in the order written
};

// Runs a program found through the folders of PATH only (absolute entries; never the
// current folder) with the given arguments, its window hidden, standard input the null
// device and standard output and error one pipe read to its end while it runs.
// Without a limit it waits as long as the child runs; a child still running when the limit is
// up is ended (TerminateProcess; SIGKILL) and the run is timedOut, with the output read so far.
ChildOutcome runChild(std::string_view program, const std::vector<std::string>& args,
                      std::optional<std::chrono::seconds> limit = std::nullopt);

// Starts the program at path with no arguments, all three standard handles the null device,
// the environment inherited and folder (when not empty) as its current folder, and does not
// wait for it.
// A relative path is taken against this process's current folder, not against folder.
std::optional<StartFailure> launchDetached(const std::string& path, const std::string& folder);

// Opens the program at path (a full path; never looked up in PATH) with the given arguments as
// the user would open it, its window shown, and does not wait for it. Windows: ShellExecuteExW,
// which brings up the elevation prompt for a program whose manifest asks for administrator rights
// (CreateProcessW fails on those with ERROR_ELEVATION_REQUIRED); a declined prompt is a failure
// (ERROR_CANCELLED). POSIX stand-in: posix_spawn, all three standard handles the null device.
std::optional<StartFailure> openProgram(const std::string& path, const std::vector<std::string>& args);

// Starts a program found as runChild finds it, with the given arguments, its window hidden, all
// three standard handles the null device and folder as its current folder, and does not wait
// for it: for a child that is to outlive this process. A child that started is reported as
// exited with status 0; notFound and startFailed as for runChild.
ChildOutcome startHidden(std::string_view program, const std::vector<std::string>& args, const std::string& folder);

// Text of child output that is not valid UTF-8, as UTF-8: decoded from the OEM code page on
// Windows, where console programs write in it; on POSIX each invalid byte becomes U+FFFD.
std::string consoleText(std::string_view bytes);

}  // namespace quillmere::platform
