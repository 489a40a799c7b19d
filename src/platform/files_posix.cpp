// POSIX stand-in: files and folders (see files.h).
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "paths.h"
#include "platform/posix_support.h"

namespace quillmere::platform {

const char* const defaultProgramFiles = "/opt";

using posix::Fd;
using posix::writeAll;
using posix::writeFrom0;

Error statPath(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fileError("stat", path, errno);
    return {};
}

namespace {

// Reads an open file to its end into content (whose buffer is reused), or fails once more than
// limit bytes came. size is what fstat saw. The first read asks for one byte more than that
// (within the limit): a regular file that has not grown since comes whole in one read, and a read
// that leaves the buffer short is its end. Only when a read fills the buffer does it grow (twice
// as large, at most limit + 1) and the reading go on. Anything else is read until a read brings
// nothing. fromStart: read from offset 0 (pread), whatever the file's offset is. pathOf() gives
// the path for an error.
template <class PathOf>
Error readAllInto(std::string& content, int fd, bool fromStart, std::size_t size, bool regular,
                  std::size_t limit, std::string_view name, const PathOf& pathOf) {
    const std::size_t most = limit == std::string::npos ? limit : limit + 1;
    content.resize(std::min(size + 1, most));
    std::size_t filled = 0;
    for (;;) {
        char* const into = content.data() + filled;
        const std::size_t room = content.size() - filled;
        const ssize_t n = fromStart ? ::pread(fd, into, room, static_cast<off_t>(filled)) : ::read(fd, into, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fileError("read", pathOf(), errno);
        }
        filled += static_cast<std::size_t>(n);
        if (filled > limit) return Error(largerThan(name, limit));
        if (n == 0 || (regular && filled < content.size())) break;
        if (filled == content.size()) content.resize(std::min(content.size() * 2, most));
    }
    content.resize(filled);
    return {};
}

template <class PathOf>
Result<std::string> readAll(int fd, std::size_t size, bool regular, std::size_t limit, std::string_view name,
                            const PathOf& pathOf) {
    std::string content;
    if (Error err = readAllInto(content, fd, false, size, regular, limit, name, pathOf)) return err;
    return content;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fileError("open", path, errno);
    struct stat st{};
    const bool known = ::fstat(fd.get(), &st) == 0;
    return readAll(fd.get(), known ? static_cast<std::size_t>(st.st_size) : 0, known && S_ISREG(st.st_mode),
                   std::string::npos, {}, [&] { return path; });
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

Error replaceFile(const std::string& path, std::string_view data, unsigned perm,
                  [[maybe_unused]] const std::string& aside) {
    const std::string temp = path + std::string(newFileSuffix);
    const auto failed = [&](Error err) {
        ::unlink(temp.c_str());
        return err;
    };
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
    if (!fd) return failed(fileError("open", temp, errno));
    // An existing temporary file keeps its mode through O_CREAT.
    if (::fchmod(fd.get(), perm) != 0) return failed(fileError("open", temp, errno));
    if (!writeAll(fd.get(), data)) return failed(fileError("write", temp, errno));
    if (::fsync(fd.get()) != 0) return failed(fileError("flush", temp, errno));
    if (::close(fd.release()) != 0) return failed(fileError("close", temp, errno));
    // rename replaces even a running program's file, so nothing ever goes aside here.
    if (::rename(temp.c_str(), path.c_str()) != 0) return failed(fileError("rename", path, errno));
    // The new name reaches the disk with its folder.
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) ::fsync(dir.get());
    return {};
}

namespace {

bool confined = false;

// Opens dir/name without following a link there (nor, confined, at the folder), without waiting
// on a FIFO or device, and only when it is a regular file. When the open fails, what stands at
// the name (a link, something else) is the error rather than the system's reason.
// seen, when given, receives the file's metadata.
Result<Fd> openChecked(const std::string& dir, std::string_view name, int flags, std::string_view op,
                       struct stat* seen = nullptr) {
    const std::string path = joinPath({dir, name});
    // Confined, the file is opened from the folder itself, opened first and found to be no link.
    Fd folder;
    if (confined) {
        folder.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) {
            const int code = errno;
            struct stat st{};
            if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fileRefused(op, dir, isLink);
            return fileError(op, path, code);
        }
    }
    const int at = confined ? folder.get() : AT_FDCWD;
    const std::string file = confined ? std::string(name) : path;
    Fd fd(::openat(at, file.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
        const int code = errno;
        struct stat st{};
        if (::fstatat(at, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) return fileRefused(op, path, isLink);
            if (!S_ISREG(st.st_mode)) return fileRefused(op, path, notRegularFile);
        }
        return fileError(op, path, code);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fileError(op, path, errno);
    if (!S_ISREG(st.st_mode)) return fileRefused(op, path, notRegularFile);
    if (seen != nullptr) *seen = st;
    // O_NONBLOCK only kept the open itself from waiting on a FIFO or device. It stays set: reads
    // and writes of a regular file never wait on it, so clearing it would be two calls for nothing.
    return fd;
}

}  // namespace

void confineConfigFiles(bool on) { confined = on; }

Result<std::string> readConfigFile(const std::string& dir, std::string_view name, std::size_t limit) {
    struct stat st{};
    auto fd = openChecked(dir, name, O_RDONLY, "open", &st);
    if (fd.failed()) return fd.error();
    if (static_cast<std::uintmax_t>(st.st_size) > limit) return Error(largerThan(name, limit));
    return readAll(fd->get(), static_cast<std::size_t>(st.st_size), true, limit, name,
                   [&] { return joinPath({dir, name}); });
}

namespace {

// Why an open at `at`/`element` with O_NOFOLLOW failed: what stands there when it is a link or
// not of the kind asked for, else the system's reason.
Error refusedAt(int at, const std::string& element, int code, const std::string& path, bool folder) {
    struct stat st{};
    if (::fstatat(at, element.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return fileRefused("open", path, isLink);
        if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return fileRefused("open", path, notRegularFile);
    }
    return fileError("open", path, code);
}

}  // namespace

Result<FileRead> readFileBelow(const std::string& dir, std::string_view name, std::size_t limit) {
    const std::string path = joinPath({dir, name});
    // Element by element from the folder, each opened without following a link, so that nothing
    // below dir leads elsewhere, not even for a moment between a look and an open.
    Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return fileError("open", dir, errno);
    for (std::string_view rest = name;;) {
        const std::size_t slash = rest.find('/');
        const std::string element(rest.substr(0, slash));
        if (element.empty() || element == "." || element == "..") return fileRefused("open", path, "is outside " + dir);
        if (slash == std::string_view::npos) {
            Fd fd(::openat(folder.get(), element.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!fd) return refusedAt(folder.get(), element, errno, path, false);
            struct stat st{};
            if (::fstat(fd.get(), &st) != 0) return fileError("open", path, errno);
            if (!S_ISREG(st.st_mode)) return fileRefused("open", path, notRegularFile);
            if (static_cast<std::uintmax_t>(st.st_size) > limit) return Error(largerThan(name, limit));
            auto text = readAll(fd.get(), static_cast<std::size_t>(st.st_size), true, limit, name,
                                [&] { return path; });
            if (text.failed()) return text.error();
            return FileRead{std::move(*text), {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}};
        }
        Fd next(::openat(folder.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return refusedAt(folder.get(), element, errno, path, true);
        folder = std::move(next);
        rest.remove_prefix(slash + 1);
    }
}

Error overwriteConfigFile(const std::string& dir, std::string_view name, std::string_view data) {
    auto fd = openChecked(dir, name, O_WRONLY | O_CREAT, "open");
    if (fd.failed()) return fd.error();
    return writeFrom0(std::move(*fd), joinPath({dir, name}), data);
}

Error appendConfigFile(const std::string& dir, std::string_view name, std::string_view data) {
    auto fd = openChecked(dir, name, O_WRONLY | O_APPEND, "open");
    if (fd.failed()) return fd.error();
    if (!writeAll(fd->get(), data)) return fileError("write", joinPath({dir, name}), errno);
    return {};
}

Result<bool> deleteConfigFile(const std::string& dir, std::string_view name) {
    const std::string path = joinPath({dir, name});
    auto fd = openChecked(dir, name, O_RDONLY, "remove");
    if (fd.failed()) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return false;
        return fd.error();
    }
    return deleteFile(path);
}

ConfigFileReader::~ConfigFileReader() { close(); }

void ConfigFileReader::close() {
    if (handle_ != closed) ::close(static_cast<int>(handle_));
    handle_ = closed;
}

Result<std::string_view> ConfigFileReader::read(const std::string& dir, std::string_view name, std::size_t limit) {
    // Confined, every open goes through the folder's own checks.
    if (confined) return readAfresh(dir, name, limit);
    if (dir != dir_ || name != name_) {
        close();
        dir_ = dir;
        name_ = name;
        path_ = joinPath({dir, name});
    }
    // What the name leads to now, the way openChecked would find it.
    struct stat st{};
    if (::fstatat(AT_FDCWD, path_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        close();
        return fileError("open", path_, errno);
    }
    if (handle_ != closed && (st.st_dev != device_ || st.st_ino != inode_)) close();
    if (handle_ == closed) {
        auto fd = openChecked(dir, name, O_RDONLY, "open", &st);
        if (fd.failed()) return fd.error();
        handle_ = fd->release();
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > limit) return Error(largerThan(name, limit));
    if (Error err = readAllInto(content_, static_cast<int>(handle_), true, static_cast<std::size_t>(st.st_size),
                                true, limit, name, [&] { return path_; }))
        return err;
    return std::string_view(content_);
}

HeldFile::~HeldFile() {
    if (handle_ != closed) ::close(static_cast<int>(handle_));
}

Result<HeldFile> holdConfigFile(const std::string& dir, std::string_view name) {
    auto fd = openChecked(dir, name, O_RDONLY, "open");
    if (fd.failed()) return fd.error();
    return HeldFile(fd->release());
}

}  // namespace quillmere::platform
