// The listening socket's options and the meaning of accept errors.
#pragma once

#include <cstdint>

#include "error.h"

namespace quillmere::platform {

// Prepares a TCP socket, before bind, so that no other socket can share its address:
// SO_EXCLUSIVEADDRUSE on Windows. On POSIX, SO_REUSEADDR, which there only lets a restarted
// service bind over connections still in TIME_WAIT; a second listener still fails.
Error prepareListener(std::uintptr_t socket);

// Whether a failed accept (its system error code) lost only the one incoming connection, so
// that accepting goes on at once; other failures (out of descriptors or buffers) wait first.
bool acceptErrorConcernsOneConnection(int code);

}  // namespace quillmere::platform
