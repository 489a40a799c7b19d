// Other processes of this user, this process's own identity, and whether an account exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quillmere::platform {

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

// "<what> did not end within <n> s": a process, or a child run, that outlived its time.
std::string notEndedWithin(std::string_view what, std::chrono::seconds limit);

// Security identifier of the user who owns this process ("S-1-...").
Result<std::string> userSid();

// Whether the system says that no account has this SID any more. Windows: only when
// LookupAccountSidW fails with ERROR_NONE_MAPPED; any other answer (a domain controller out of
// reach, say) leaves the account counted. POSIX stand-in: S-1-22-1-<uid> is gone when
// /etc/passwd, read and parsed here (the static program has no NSS), lists no user of that uid;
// a passwd file that cannot be read, and every other SID, leave it counted.
bool accountGone(std::string_view sid);

// This process's id, as userProcesses lists it for other processes.
std::uint32_t currentProcessId();

// Full path of the running executable.
Result<std::string> executablePath();

}  // namespace quillmere::platform
