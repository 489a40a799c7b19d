// POSIX stand-in: starting child processes (see launch.h).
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
#include <thread>

#include "platform/posix_support.h"
#include "platform/system.h"
#include "text.h"

extern char** environ;

namespace quillmere::platform {

namespace {

using posix::Fd;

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

std::vector<std::string> argvOf(std::string_view program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Spawns path with argv (argv[0] first) and the file actions; the error number when it fails.
int spawn(pid_t& pid, const std::string& path, std::vector<std::string> argv, const FileActions& fa) {
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    return ::posix_spawn(&pid, path.c_str(), &fa.actions, nullptr, pointers.data(), environ);
}

}  // namespace

ChildOutcome runChild(std::string_view program, const std::vector<std::string>& args,
                      std::optional<std::chrono::seconds> limit) {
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

    pid_t pid = 0;
    const int rc = spawn(pid, path, argvOf(program, args), fa);
    writeEnd.reset();  // the child holds the only write end now
    if (rc != 0) {
        outcome.kind = ChildOutcome::Kind::startFailed;
        outcome.failure = {path, errorText(static_cast<unsigned long>(rc))};
        return outcome;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
    char buf[65536];
    for (;;) {
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            pollfd readable{readEnd.get(), POLLIN, 0};
            const int ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX))) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) break;
        }
        const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        outcome.output.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    if (deadline) {
        // A child may close its output and still run on: it has until the limit to end.
        pid_t ended = 0;
        while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < *deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (ended == 0) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            outcome.kind = ChildOutcome::Kind::timedOut;
            outcome.status = static_cast<std::uint32_t>(limit->count());
            return outcome;
        }
    } else {
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (WIFSIGNALED(status)) {
        outcome.kind = ChildOutcome::Kind::signalled;
        outcome.status = static_cast<std::uint32_t>(WTERMSIG(status));
    } else {
        outcome.status = static_cast<std::uint32_t>(WEXITSTATUS(status));
    }
    return outcome;
}

ChildOutcome startHidden(std::string_view program, const std::vector<std::string>& args, const std::string& folder) {
    ChildOutcome outcome;
    const std::string path = findInPath(program);
    if (path.empty()) {
        outcome.kind = ChildOutcome::Kind::notFound;
        return outcome;
    }
    FileActions fa;
    posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&fa.actions, folder.c_str());
    pid_t pid = 0;
    if (const int rc = spawn(pid, path, argvOf(program, args), fa); rc != 0) {
        outcome.kind = ChildOutcome::Kind::startFailed;
        outcome.failure = {path, errorText(static_cast<unsigned long>(rc))};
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

}  // namespace quillmere::platform
