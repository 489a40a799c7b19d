// What the user's desktop session asks of the running service: its end (log-off, shut-down,
// restart, a close request; on POSIX a signal).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>

#include "bridge.h"

namespace quillmere {

// How long the session's end waits for the gain reset; Windows gives a program 5 s.
inline constexpr std::chrono::milliseconds sessionEndWait{3000};

// What the quit endpoint does, without its answer and its delay: the gain back to unity through
// `apply` under `mu`, then the quit hook. The hook runs even when `apply` fails, since the
// service is going anyway.
boost::asio::awaitable<void> endService(bridge& b);

// Runs endService on the service's io_context from another thread and waits for it, at most
// `wait`; when it has not finished by then (a request holds `mu`), runs the quit hook itself.
// Either way the server closes and the process ends with status 0.
void endServiceAndWait(boost::asio::io_context& io, bridge& b, std::chrono::milliseconds wait);

}  // namespace quillmere
