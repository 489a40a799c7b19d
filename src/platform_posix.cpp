// POSIX stand-in for the Windows operations, so every mode runs and is tested on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "platform.h"
#include "text.h"

extern char** environ;

namespace quillmere::platform {

const char pathSeparator = '/';
const char* const defaultProgramFiles = "/opt";

namespace {

// Owns a file descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

Error fileError(std::string_view op, const std::string& path, int code) {
    return Error(std::string(op) + " " + path + ": " + errorText(static_cast<unsigned long>(code)));
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Owns a posix_spawn_file_actions_t.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

// A program named without a folder is looked up in the absolute folders of PATH only.
std::string findInPath(std::string_view program) {
    if (program.find('/') != std::string_view::npos) return std::string(program);
    const std::string path = getEnv("PATH");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string folder = path.substr(start, end - start);
        start = end + 1;
        if (folder.empty() || folder[0] != '/') continue;  // never the current folder
        std::string candidate = folder + "/" + std::string(program);
        struct stat st{};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// The target of a link: "readlink <path>: ..." when it cannot be read.
Result<std::string> linkTarget(const std::string& path) {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return Error("readlink " + path + ": " + errorText(errno));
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
    return target.failed() ? std::string() : std::move(target).value();
}

}  // namespace

void message(std::string_view title, std::string_view text) {
    // Always UTF-8, as a Windows notice always holds valid text.
    const std::string out = "== " + replaceInvalidUtf8(title) + " ==\n" + replaceInvalidUtf8(text) + "\n";
    writeAll(STDERR_FILENO, out);
}

std::string getEnv(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? value : "";
}

Error statPath(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fileError("stat", path, errno);
    return {};
}

Result<std::string> readFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fileError("open", path, errno);
    std::string content;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fileError("read", path, errno);
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    return content;
}

namespace {

// Writes data from the start of the file, creating it if missing; cutFirst empties it before
// the write, else it is cut to the data's length after it.
Error writeFrom0(const std::string& path, std::string_view data, unsigned perm, bool cutFirst) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (cutFirst ? O_TRUNC : 0), perm));
    if (!fd) return fileError("open", path, errno);
    if (!writeAll(fd.get(), data)) return fileError("write", path, errno);
    if (!cutFirst && ::ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0)
        return fileError("truncate", path, errno);
    if (::close(fd.release()) != 0) return fileError("close", path, errno);
    return {};
}

}  // namespace

Error writeFile(const std::string& path, std::string_view data, unsigned perm) {
    return writeFrom0(path, data, perm, true);
}

Error overwriteFile(const std::string& path, std::string_view data, unsigned perm) {
    return writeFrom0(path, data, perm, false);
}

Error appendFile(const std::string& path, std::string_view data) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!fd) return fileError("open", path, errno);
    if (!writeAll(fd.get(), data)) return fileError("write", path, errno);
    return {};
}

Error makeDirs(const std::string& path, unsigned perm) {
    struct stat st{};
    if (path.empty() || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return {};
    const std::size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0)
        if (Error err = makeDirs(path.substr(0, slash), perm)) return err;
    if (::mkdir(path.c_str(), perm) != 0 && errno != EEXIST) return fileError("mkdir", path, errno);
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fileError("mkdir", path, ENOTDIR);
    return {};
}

void restrictLibraryLoading() {}

Result<bool> deleteFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fileError("remove", path, errno);
}

Result<bool> removeEmptyFolder(const std::string& path) {
    if (::rmdir(path.c_str()) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fileError("remove", path, errno);
}

Result<std::vector<ProcessInfo>> userProcesses() {
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return fileError("open", "/proc", errno);
    std::vector<ProcessInfo> out;
    while (const dirent* entry = ::readdir(proc.get())) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto id = static_cast<std::uint32_t>(std::stoul(name));
        struct stat st{};
        if (id == static_cast<std::uint32_t>(::getpid()) ||
            ::stat(("/proc/" + name).c_str(), &st) != 0 || st.st_uid != ::geteuid())
            continue;
        std::string path = processExecutable(id);
        if (!path.empty()) out.push_back({id, std::move(path)});
    }
    return out;
}

Error endProcess(const ProcessInfo& process, std::chrono::milliseconds wait) {
    // The id may have been taken by another program since it was listed.
    if (processExecutable(process.id) != process.path) return {};
    if (::kill(static_cast<pid_t>(process.id), SIGTERM) != 0) {
        if (errno == ESRCH) return {};
        return Error("kill " + std::to_string(process.id) + ": " + errorText(errno));
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (processExecutable(process.id) == process.path) {
        if (std::chrono::steady_clock::now() >= deadline)
            return Error("process " + std::to_string(process.id) + " (" + process.path +
                         ") did not end within " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                         " s");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

void randomBytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::_Exit(2);
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string errorText(unsigned long code) { return std::strerror(static_cast<int>(code)); }

Result<std::string> userSid() { return "S-1-22-1-" + std::to_string(::getuid()); }

Result<std::string> executablePath() { return linkTarget("/proc/self/exe"); }

ChildOutcome runChild(std::string_view program, const std::vector<std::string>& args) {
    ChildOutcome outcome;
    const std::string path = findInPath(program);
    if (path.empty()) {
        outcome.kind = ChildOutcome::Kind::notFound;
        return outcome;
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        outcome.kind = ChildOutcome::Kind::startFailed;
        outcome.failure = {path, errorText(errno)};
        return outcome;
    }
    Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

    FileActions fa;
    posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa.actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa.actions, writeEnd.get(), STDERR_FILENO);

    std::vector<std::string> argvStrings{std::string(program)};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, path.c_str(), &fa.actions, nullptr, argv.data(), environ);
    writeEnd.reset();  // the child holds the only write end now
    if (rc != 0) {
        outcome.kind = ChildOutcome::Kind::startFailed;
        outcome.failure = {path, errorText(static_cast<unsigned long>(rc))};
        return outcome;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        outcome.output.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        outcome.kind = ChildOutcome::Kind::signalled;
        outcome.status = static_cast<std::uint32_t>(WTERMSIG(status));
    } else {
        outcome.status = static_cast<std::uint32_t>(WEXITSTATUS(status));
    }
    return outcome;
}

std::optional<StartFailure> launchDetached(const std::string& path, const std::string& folder) {
    // The child changes folder before exec, so a relative path is made absolute first: it
    // names a file from this process's folder, as it does on Windows.
    std::string file = path;
    if (!path.starts_with('/')) {
        char here[PATH_MAX];
        if (!::getcwd(here, sizeof here)) return StartFailure{path, errorText(errno)};
        file = std::string(here) + "/" + path;
    }
    FileActions fa;
    posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&fa.actions, folder.c_str());
    std::string arg0 = path;
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, file.c_str(), &fa.actions, nullptr, argv, environ);
    if (rc != 0) return StartFailure{path, errorText(static_cast<unsigned long>(rc))};
    return std::nullopt;
}

std::string consoleText(std::string_view bytes) { return replaceInvalidUtf8(bytes); }

std::optional<std::string> registeredConfigPath() { return std::nullopt; }

Error prepareListener(std::uintptr_t socket) {
    const int on = 1;
    if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return Error("setsockopt: " + errorText(errno));
    return {};
}

bool acceptErrorConcernsOneConnection(int code) {
    switch (code) {
        // Errors of the pending connection that accept(2) passes on (Linux's man page).
        case ECONNABORTED: case ECONNRESET: case ENOTCONN: case ETIMEDOUT: case EPROTO:
        case ENETDOWN: case ENETUNREACH: case EHOSTUNREACH: case EOPNOTSUPP: case ENONET:
            return true;
        default:
            return false;
    }
}

std::tm utcTime(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return tm;
}

std::int64_t unixNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<std::string> commandLine(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace quillmere::platform
