// Which copy serves on a PC shared by several people, each signed in at once: the copy of the
// session at the screen (the console session). The port and the gain file are one for the whole
// machine, so another session's copy waits, without the port and without writing the gain file,
// and keeps its user's token, code and gain for their return.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "bridge.h"
#include "error.h"
#include "http_server.h"

namespace quillmere {

// How long a copy coming to the screen tries for the port while the copy of the session that
// left lets go of it (or, at start, while a copy that is ending still holds it), and how often.
inline constexpr std::chrono::milliseconds portRetryFor{5000};
inline constexpr std::chrono::milliseconds portRetryStep{100};

// Opens the service's listening socket.
using OpenListener = std::function<Result<std::unique_ptr<boost::asio::ip::tcp::acceptor>>()>;

// open, tried again every portRetryStep until it succeeds or `retryFor` has passed; blocks.
// For the start, before serving: the last failure when the time is up.
Result<std::unique_ptr<boost::asio::ip::tcp::acceptor>> openListenerWithin(const OpenListener& open,
                                                                           std::chrono::milliseconds retryFor);

// Follows this session's turns at the screen, on the service's task. The bridge's `serving`
// says where it stands: a copy made serving (it holds the port) or waiting (`serving` false,
// the server listening nowhere).
class ScreenTurns {
public:
    ScreenTurns(bridge& b, HttpServer& server, OpenListener open, std::chrono::milliseconds retryFor = portRetryFor);

    // This session came to the screen (true) or left it (false); the latest call counts, and
    // one that changes nothing does nothing.
    // Leaving, when serving: under `mu`, in one step, the gain file back to 0 dB (`gain` keeps
    // this user's), `serving` cleared, the listening socket closed and every connection reset,
    // so that a request that gets `mu` later finds its connection cut and changes nothing; then
    // `changed`.
    // Coming, when waiting: opens the port, trying every portRetryStep for up to `retryFor`
    // (then it waits for the next turn); once open, under `mu`, listens on it, sets `serving`
    // and writes this user's own last gain through `apply` (100 after a fresh start).
    // Nothing once the service is ending.
    boost::asio::awaitable<void> follow(bool onScreen);

private:
    boost::asio::awaitable<void> leave(std::uint64_t turn);
    boost::asio::awaitable<void> come(std::uint64_t turn);

    bridge& b_;
    HttpServer& server_;
    OpenListener open_;
    std::chrono::milliseconds retryFor_;
    std::uint64_t turns_ = 0;  // the calls of follow so far; an earlier one gives way
};

}  // namespace quillmere
