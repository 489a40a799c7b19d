#include "platform/posix_support.h"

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

}  // namespace quillmere::posix
