// The few operating-system operations the core needs. Implemented by platform_windows.cpp
// and by the POSIX stand-in platform_posix.cpp; flows and texts live in the core.
//
// All text is UTF-8. File errors read "<operation> <path>: <system text>".
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quillmere::platform {

// Path separator of this platform: '\\' on Windows, '/' elsewhere.
extern const char pathSeparator;

// Programs folder used when ProgramFiles is empty or unset.
extern const char* const defaultProgramFiles;

// Makes the system folder the only place this process loads libraries from by name, so that
// a library file placed beside the program or in its current folder never runs inside it.
// Called first in main (POSIX: nothing to do).
void restrictLibraryLoading();

// Shows a modal notice and returns when it is closed (POSIX: writes it to standard error).
void message(std::string_view title, std::string_view text);

// Value of an environment variable; empty when unset.
std::string getEnv(std::string_view name);

// Metadata of a path, following links: "stat <path>: ..." on failure.
Error statPath(const std::string& path);

// Reads a whole file: "open <path>: ..." or "read <path>: ...".
Result<std::string> readFile(const std::string& path);

// Creates or truncates a file and writes data in one piece, rewriting it in place.
// perm holds POSIX permission bits; on Windows they only decide "not read-only".
// Errors: "open", "write" or "close", the path and the system's text.
Error writeFile(const std::string& path, std::string_view data, unsigned perm);

// Writes data from the start of a file, creating it if missing, and then cuts the file to
// the data's length: unlike writeFile it never leaves the file empty for a moment, so a reader
// sees the old bytes or the new ones. Errors: "open", "write", "truncate" or "close".
Error overwriteFile(const std::string& path, std::string_view data, unsigned perm);

// Appends data to an existing file in one write; never creates it.
// The close result is ignored. Errors: "open" or "write".
Error appendFile(const std::string& path, std::string_view data);

// Creates a folder with every missing parent; an existing folder is success. "mkdir <path>: ...".
Error makeDirs(const std::string& path, unsigned perm);

// Deletes a file: true when it was deleted, false when there was none. "remove <path>: ...".
Result<bool> deleteFile(const std::string& path);

// Removes a folder only when it is empty, never anything inside it: true when it was removed,
// false when there was none; a folder that is not empty is an error. "remove <path>: ...".
Result<bool> removeEmptyFolder(const std::string& path);

// A running process and the full path of its executable, as the system reports it.
struct ProcessInfo {
    std::uint32_t id = 0;
    std::string path;
};

// The processes of the user who runs this one, this process left out. A process whose
// executable's path cannot be read (ended meanwhile, or out of reach) is left out too.
Result<std::vector<ProcessInfo>> userProcesses();

// Ends a process from userProcesses, provided that its id still belongs to the same
// executable, and waits until it is gone, at most `wait`. One already gone is success.
// Windows: TerminateProcess; POSIX: SIGTERM.
Error endProcess(const ProcessInfo& process, std::chrono::milliseconds wait);

// Fills the span from the system's cryptographically secure generator.
// A failure ends the process at once with exit status 2.
void randomBytes(std::span<std::uint8_t> out);

// The system's text for an error code (errno or GetLastError value), one line.
std::string errorText(unsigned long code);

// Security identifier of the user who owns this process ("S-1-...").
Result<std::string> userSid();

// Full path of the running executable.
Result<std::string> executablePath();

// Why a program could not be started: the program as it was to be started and the
// system's reason. The core turns it into the error text.
struct StartFailure {
    std::string path;
    std::string systemText;
};

// How a child run ended; the core turns it into the error texts.
struct ChildOutcome {
    enum class Kind { exited, notFound, startFailed, signalled };
    Kind kind = Kind::exited;
    StartFailure failure;      // startFailed: the program found in PATH and the reason
    std::uint32_t status = 0;  // exit status (exited) or signal number (signalled)
    std::string output;        // standard output and error, in the order written
};

// Runs a program found through the folders of PATH only (absolute entries; never the
// current folder) with the given arguments, its window hidden, standard input the null
// device and standard output and error one pipe read to its end while it runs.
// Waits without a time limit.
ChildOutcome runChild(std::string_view program, const std::vector<std::string>& args);

// Starts the program at path with no arguments, all three standard handles the null device,
// the environment inherited and folder (when not empty) as its current folder, and does not
// wait for it.
// A relative path is taken against this process's current folder, not against folder.
std::optional<StartFailure> launchDetached(const std::string& path, const std::string& folder);

// Text of child output that is not valid UTF-8, as UTF-8: decoded from the OEM code page on
// Windows, where console programs write in it; on POSIX each invalid byte becomes U+FFFD.
std::string consoleText(std::string_view bytes);

// Equalizer APO's config folder as its installer records it (Windows: the value ConfigPath
// of HKLM\SOFTWARE\EqualizerAPO in the 64-bit view, environment references expanded).
// Nothing when there is no such value, it is not text, or it is not an absolute path; always
// nothing on POSIX.
std::optional<std::string> registeredConfigPath();

// Prepares a TCP socket, before bind, so that no other socket can share its address:
// SO_EXCLUSIVEADDRUSE on Windows. On POSIX, SO_REUSEADDR, which there only lets a restarted
// service bind over connections still in TIME_WAIT; a second listener still fails.
Error prepareListener(std::uintptr_t socket);

// Whether a failed accept (its system error code) lost only the one incoming connection, so
// that accepting goes on at once; other failures (out of descriptors or buffers) wait first.
bool acceptErrorConcernsOneConnection(int code);

// Broken-down UTC time of a time_t.
std::tm utcTime(std::time_t t);

// Nanoseconds since 1970-01-01 00:00 UTC.
std::int64_t unixNanos();

// The program's command-line arguments after its own path, as UTF-8 (argv[0] included at [0]).
std::vector<std::string> commandLine(int argc, char** argv);

}  // namespace quillmere::platform
