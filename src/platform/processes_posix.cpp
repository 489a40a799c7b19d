// POSIX stand-in: other processes of this user, this process's own identity, and whether an
// account exists (see processes.h).
#include "platform/processes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <thread>

#include "platform/files.h"
#include "platform/posix_support.h"
#include "platform/system.h"

namespace quillmere::platform {

namespace {

// The target of a link: "readlink <path>: ..." when it cannot be read.
Result<std::string> linkTarget(const std::string& path) {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return fileError("readlink", path, errno);
        // readlink cuts a long target without an error and adds no terminator, so a full buffer
        // may hold only part of it. Only n below the size proves the target whole: one of exactly
        // 256 bytes is read again with room for 512.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// The executable of a live process; empty once it has ended (a zombie has none).
std::string processExecutable(std::uint32_t id) {
    auto target = linkTarget("/proc/" + std::to_string(id) + "/exe");
    // The reason for a failure is dropped: a process out of reach and one that has ended both give
    // an empty string.
    return target.failed() ? std::string() : std::move(target).value();
}

}  // namespace

Result<std::vector<ProcessInfo>> userProcesses() {
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return fileError("open", "/proc", errno);
    std::vector<ProcessInfo> out;
    while (const dirent* entry = ::readdir(proc.get())) {
        const std::string name = entry->d_name;
        // /proc also holds entries that are not processes, such as "meminfo" and "self". Names
        // made of digits alone are processes, and the test also keeps stoul from throwing on a
        // name that is no number.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto id = static_cast<std::uint32_t>(std::stoul(name));
        struct stat st{};
        // The owner of /proc/<id> tells whose process it is. One that ended since readdir listed
        // it fails the stat and is passed over, so a single lost process does not spoil the list.
        if (id == static_cast<std::uint32_t>(::getpid()) ||
            ::stat(("/proc/" + name).c_str(), &st) != 0 || st.st_uid != ::geteuid())
            continue;
        std::string path = processExecutable(id);
        // endProcess relies on the path not being empty: processExecutable gives an empty string
        // for an ended process, which would then look like a match.
        if (!path.empty()) out.push_back({id, std::move(path)});
    }
    return out;
}

// Asks with SIGTERM, then polls the executable's link until it differs from process.path. An ended
// process, a zombie and an id now used by another program all count as gone; a process that
// ignores the signal runs into the time limit.
Error endProcess(const ProcessInfo& process, std::chrono::milliseconds wait) {
    // The id may have been taken by another program since it was listed.
    if (processExecutable(process.id) != process.path) return {};
    if (::kill(static_cast<pid_t>(process.id), SIGTERM) != 0) {
        // The process ended between the check above and the signal, which is the result wanted.
        if (errno == ESRCH) return {};
        return Error("kill " + std::to_string(process.id) + ": " + errorText(errno));
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (processExecutable(process.id) == process.path) {
        // The time is looked at only after the process was seen alive, so a wait of 0 still gets
        // one check. The message counts whole seconds, rounded down: 1500 ms reads as 1 s.
        if (std::chrono::steady_clock::now() >= deadline)
            return Error(notEndedWithin("process " + std::to_string(process.id) + " (" + process.path + ")",
                                        std::chrono::duration_cast<std::chrono::seconds>(wait)));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

// accountGone takes this form apart again: uid 1000 gives S-1-22-1-1000.
Result<std::string> userSid() { return "S-1-22-1-" + std::to_string(::getuid()); }

// True only after the whole passwd file was searched without a match; a SID of another form or an
// unreadable file returns false early.
bool accountGone(std::string_view sid) {
    constexpr std::string_view unixUser = "S-1-22-1-";
    const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The digits must fill the whole text: "", "12x", "-1" and a number too large for 64 bits
        // all give nothing.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return value;
    };
    if (!sid.starts_with(unixUser)) return false;
    const auto uid = number(sid.substr(unixUser.size()));
    if (!uid) return false;
    const auto passwd = readFile("/etc/passwd");
    if (passwd.failed()) return false;
    // Each line: name:password:uid:...
    for (std::string_view rest = *passwd; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The last line may lack its newline; rest then becomes empty and the loop ends after this
        // line.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Drops the name and password fields: "ann:x:1000:1000:..." becomes "1000:1000:...". A
        // line with fewer colons becomes empty and matches no uid.
        for (int field = 0; field < 2 && !line.empty(); ++field) {
            const std::size_t colon = line.find(':');
            line = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        }
        // uid holds a number here, so a line whose field does not parse gives nothing and cannot
        // compare equal.
        if (number(line.substr(0, line.find(':'))) == uid) return false;
    }
    return true;
}

std::uint32_t currentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

// /proc/self is the entry of the process that reads it, so no id is needed. Unlike
// processExecutable, this passes the error on.
Result<std::string> executablePath() { return linkTarget("/proc/self/exe"); }

}  // namespace quillmere::platform
