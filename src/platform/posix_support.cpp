#include "platform/posix_support.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/system.h"

namespace quillmere::posix {

Error fileError(std::string_view op, const std::string& path, int code) {
    return Error(std::string(op) + " " + path + ": " + platform::errorText(static_cast<unsigned long>(code)));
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

Error writeFrom0(Fd fd, const std::string& path, std::string_view data) {
    if (!writeAll(fd.get(), data)) return fileError("write", path, errno);
    if (::ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0) return fileError("truncate", path, errno);
    if (::close(fd.release()) != 0) return fileError("close", path, errno);
    return {};
}

Error writeFile(const std::string& path, std::string_view data, unsigned perm) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
    if (!fd) return fileError("open", path, errno);
    return writeFrom0(std::move(fd), path, data);
}

}  // namespace quillmere::posix
