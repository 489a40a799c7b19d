// POSIX: the listening socket's options and accept errors (see net.h).
#include "platform/net.h"

#include <sys/socket.h>

#include <cerrno>

#include "platform/system.h"

namespace quillmere::platform {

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

}  // namespace quillmere::platform
