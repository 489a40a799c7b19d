// POSIX stand-in: files and folders (see files.h).
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix_support.h"

namespace quillmere::platform {

const char pathSeparator = '/';
const char* const defaultProgramFiles = "/opt";

using posix::Fd;
using posix::fileError;
using posix::writeAll;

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

Error replaceFile(const std::string& path, std::string_view data, unsigned perm) {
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

}  // namespace quillmere::platform
