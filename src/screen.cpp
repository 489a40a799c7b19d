#include "screen.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

namespace quillmere {

namespace asio = boost::asio;

Result<std::unique_ptr<asio::ip::tcp::acceptor>> openListenerWithin(const OpenListener& open,
                                                                   std::chrono::milliseconds retryFor) {
    const auto until = Clock::now() + retryFor;
    for (;;) {
        auto listener = open();
        if (!listener.failed() || Clock::now() >= until) return listener;
        std::this_thread::sleep_for(portRetryStep);
    }
}

ScreenTurns::ScreenTurns(bridge& b, HttpServer& server, OpenListener open, std::chrono::milliseconds retryFor)
    : b_(b), server_(server), open_(std::move(open)), retryFor_(retryFor) {}

asio::awaitable<void> ScreenTurns::follow(bool onScreen) {
    const std::uint64_t turn = ++turns_;
    if (onScreen)
        co_await come(turn);
    else
        co_await leave(turn);
}

asio::awaitable<void> ScreenTurns::leave(std::uint64_t turn) {
    auto held = co_await b_.mu.lock();
    if (turn != turns_ || b_.ending || !b_.serving) co_return;
    // The other user hears their own boost, not this one; a failure leaves nothing to do.
    (void)writeGainFile(b_.dir, unityGain);
    b_.serving = false;
    server_.stopListening();
    if (b_.changed) b_.changed();
}

asio::awaitable<void> ScreenTurns::come(std::uint64_t turn) {
    if (b_.serving) co_return;  // a leave still waiting for `mu` gives way to this turn
    const auto until = Clock::now() + retryFor_;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        if (turn != turns_ || b_.ending) co_return;
        auto listener = open_();
        if (!listener.failed()) {
            auto held = co_await b_.mu.lock();
            // Given way meanwhile: the socket closes with `listener`.
            if (turn != turns_ || b_.ending || b_.serving) co_return;
            server_.listen(std::move(listener).value());
            b_.serving = true;
            (void)b_.apply(b_.gain);  // the tooltip and GET /status show whether it took
            co_return;
        }
        // Still held after the whole wait: this copy waits for its next turn.
        if (Clock::now() >= until) co_return;
        pause.expires_after(portRetryStep);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace quillmere
