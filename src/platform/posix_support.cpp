#include "platform/posix_support.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/file_errors.h"
#include "platform/system.h"

namespace quillmere::posix {

std::optional<std::string> standInPath(std::string_view folderVariable, std::string_view name) {
    const std::string folder = platform::getEnv(folderVariable);
    if (folder.empty()) return std::nullopt;
    return folder + "/" + std::string(name);
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than asked: of 10 bytes with n = 4, the last 6 stay for the
        // next round.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Nothing here seeks, so the descriptor must stand at offset 0 for the cut to match the data.
Error writeFrom0(Fd fd, const std::string& path, std::string_view data) {
    if (!writeAll(fd.get(), data)) return platform::fileError("write", path, errno);
    if (::ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0) return platform::fileError("truncate", path, errno);
    // release() empties the owner before the close, so its destructor cannot close the same number
    // a second time.
    if (::close(fd.release()) != 0) return platform::fileError("close", path, errno);
    return {};
}

Error writeFile(const std::string& path, std::string_view data, unsigned perm) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
    if (!fd) return platform::fileError("open", path, errno);
    return writeFrom0(std::move(fd), path, data);
}

}  // namespace quillmere::posix
