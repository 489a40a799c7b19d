#include "platform/posix_support.h"

#include <cerrno>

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
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace quillmere::posix
