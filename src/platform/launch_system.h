// What launch.cpp, which runs a child the same way on every system, asks of each system
// (launch_win.cpp, launch_posix.cpp): finding the program, starting it, reading its output up
// to a deadline, waiting for it up to a deadline and ending it. Only the launch files and their
// tests include this; the core uses launch.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quillmere::platform {

// The program as runChild and startHidden start it: a name with a folder in it stands for
// itself; a bare name is looked up in the absolute folders of PATH only, never in the current
// folder. Windows: PATH splits at semicolons outside double quotes, and the file must be no
// folder; POSIX: PATH splits at colons, and the file must be regular and executable by us.
// Empty when it is not found.
std::string findProgram(std::string_view program);

// Joins arguments into one Windows command line, separated by single spaces and quoted by
// the rules that CommandLineToArgvW undoes. argv[0] is the program name as given.
std::string windowsCommandLine(const std::vector<std::string>& argv);

// How a child ended: its exit status, or the number of the signal that ended it (POSIX).
struct ChildExit {
    bool signalled = false;
    std::uint32_t status = 0;
};

// When to stop waiting; none: as long as it takes.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A started child whose standard output and error are one pipe, of which this holds the read
// end. Owns the process and the pipe; whoever starts one waits for it or ends it.
class PipedChild {
public:
    PipedChild();
    PipedChild(PipedChild&&) noexcept;
    PipedChild& operator=(PipedChild&&) noexcept;
    ~PipedChild();

    // Starts the program at path with args, program being its own name in its argument list:
    // its window hidden, standard input the null device, standard output and error the pipe.
    // The error is the system's reason.
    static Result<PipedChild> start(const std::string& path, std::string_view program,
                                    const std::vector<std::string>& args);

    // What one readSome found: some output, the end of the output (every writer has closed the
    // pipe) or, with nothing to read, the deadline.
    enum class Read { some, end, deadline };
    // Appends what is there to output, first waiting up to the deadline for something to come.
    Read readSome(std::string& output, Deadline deadline);

    // Waits until the child ends or the deadline passes; nothing when it still runs then.
    std::optional<ChildExit> waitUntil(Deadline deadline);

    // Ends the child at once (TerminateProcess; SIGKILL) and waits for it to go.
    void end();

    struct Handles;  // each system's own

private:
    std::unique_ptr<Handles> handles_;
};

// Starts the program at path with args as PipedChild::start does, but with all three standard
// handles the null device and folder (when not empty) as its current folder, and does not wait
// for it. The error is the system's reason.
Error startUnwaited(const std::string& path, std::string_view program, const std::vector<std::string>& args,
                    const std::string& folder);

}  // namespace quillmere::platform
