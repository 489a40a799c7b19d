// POSIX stand-in: starting child processes (see launch.h), and the steps of launch_system.h.
#include "platform/launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <thread>

#include "platform/launch_system.h"
#include "platform/posix_support.h"
#include "platform/system.h"
#include "text.h"

extern char** environ;

namespace quillmere::platform {

namespace {

using posix::Fd;

// Owns a posix_spawn_file_actions_t. Each call that fills it can fail (no memory, a bad
// descriptor): the first failure's error number is kept, and spawn reports it.
class FileActions {
public:
    FileActions() : error_(posix_spawn_file_actions_init(&actions_)), made_(error_ == 0) {}
    ~FileActions() {
        if (made_) posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    // The child's descriptor fd opened on path, as open(2) with flags would.
    void open(int fd, const char* path, int flags) {
        if (error_ == 0) error_ = posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0);
    }
    // The child's descriptor to a copy of our from.
    void duplicate(int from, int to) {
        if (error_ == 0) error_ = posix_spawn_file_actions_adddup2(&actions_, from, to);
    }
    // The child's current folder.
    void changeFolder(const std::string& folder) {
        if (error_ == 0) error_ = posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str());
    }
    // All three standard descriptors the null device.
    void nullStandardHandles() {
        open(STDIN_FILENO, "/dev/null", O_RDONLY);
        open(STDOUT_FILENO, "/dev/null", O_WRONLY);
        open(STDERR_FILENO, "/dev/null", O_WRONLY);
    }

    int error() const { return error_; }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    int error_;
    bool made_;
};

std::vector<std::string> argvOf(std::string_view program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Spawns path with argv (argv[0] first) and the file actions; the error number when it fails,
// or when making the file actions failed.
int spawn(pid_t& pid, const std::string& path, std::vector<std::string> argv, const FileActions& actions) {
    if (actions.error() != 0) return actions.error();
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    return ::posix_spawn(&pid, path.c_str(), actions.get(), nullptr, pointers.data(), environ);
}

// Waits for the child to end, going on after interruptions.
void waitFor(pid_t pid, int& status) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::string findProgram(std::string_view program) {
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

struct PipedChild::Handles {
    pid_t pid = 0;
    Fd output;  // the read end of the pipe
};

PipedChild::PipedChild() = default;
PipedChild::PipedChild(PipedChild&&) noexcept = default;
PipedChild& PipedChild::operator=(PipedChild&&) noexcept = default;
PipedChild::~PipedChild() = default;

Result<PipedChild> PipedChild::start(const std::string& path, std::string_view program,
                                     const std::vector<std::string>& args) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Error(errorText(static_cast<unsigned long>(errno)));
    Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

    FileActions actions;
    actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    actions.duplicate(writeEnd.get(), STDOUT_FILENO);
    actions.duplicate(writeEnd.get(), STDERR_FILENO);

    pid_t pid = 0;
    const int rc = spawn(pid, path, argvOf(program, args), actions);
    writeEnd.reset();  // the child holds the only write end now
    if (rc != 0) return Error(errorText(static_cast<unsigned long>(rc)));
    PipedChild child;
    child.handles_ = std::make_unique<Handles>();
    child.handles_->pid = pid;
    child.handles_->output = std::move(readEnd);
    return child;
}

PipedChild::Read PipedChild::readSome(std::string& output, Deadline deadline) {
    const int fd = handles_->output.get();
    for (;;) {
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            pollfd readable{fd, POLLIN, 0};
            const int ready =
                left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)))
                                 : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) return Read::deadline;
        }
        char buf[65536];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Read::end;
        output.append(buf, static_cast<std::size_t>(n));
        return Read::some;
    }
}

std::optional<ChildExit> PipedChild::waitUntil(Deadline deadline) {
    int status = 0;
    if (deadline) {
        pid_t ended = 0;
        while ((ended = ::waitpid(handles_->pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < *deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ended == 0) return std::nullopt;
    } else {
        waitFor(handles_->pid, status);
    }
    if (WIFSIGNALED(status)) return ChildExit{true, static_cast<std::uint32_t>(WTERMSIG(status))};
    return ChildExit{false, static_cast<std::uint32_t>(WEXITSTATUS(status))};
}

void PipedChild::end() {
    ::kill(handles_->pid, SIGKILL);
    int status = 0;
    waitFor(handles_->pid, status);
}

Error startUnwaited(const std::string& path, std::string_view program, const std::vector<std::string>& args,
                    const std::string& folder) {
    FileActions actions;
    actions.nullStandardHandles();
    if (!folder.empty()) actions.changeFolder(folder);
    pid_t pid = 0;
    if (const int rc = spawn(pid, path, argvOf(program, args), actions); rc != 0)
        return Error(errorText(static_cast<unsigned long>(rc)));
    return {};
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
    FileActions actions;
    actions.nullStandardHandles();
    if (!folder.empty()) actions.changeFolder(folder);
    pid_t pid = 0;
    const int rc = spawn(pid, file, {path}, actions);
    if (rc != 0) return StartFailure{path, errorText(static_cast<unsigned long>(rc))};
    return std::nullopt;
}

std::optional<StartFailure> openProgram(const std::string& path, const std::vector<std::string>& args) {
    if (Error failed = startUnwaited(path, path, args, {})) return StartFailure{path, failed.text()};
    return std::nullopt;
}

std::string consoleText(std::string_view bytes) { return replaceInvalidUtf8(bytes); }

}  // namespace quillmere::platform
