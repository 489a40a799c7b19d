// A plain, non-recursive lock for coroutines on one executor: waiting for it suspends the
// coroutine instead of blocking the thread, so connections that never take it go on.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <optional>
#include <utility>

namespace quillmere {

class AsyncMutex {
public:
    class Guard {
    public:
        explicit Guard(AsyncMutex& m) : mutex_(&m) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (mutex_) mutex_->unlock();
        }

    private:
        AsyncMutex* mutex_;
    };

    // Completes once this caller holds the lock; waiters are served in arrival order.
    boost::asio::awaitable<Guard> lock() {
        if (!locked_) {
            locked_ = true;
            co_return Guard(*this);
        }
        auto executor = co_await boost::asio::this_coro::executor;
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
            [this, executor](auto handler) {
                waiters_.push_back({executor, std::move(handler)});
            },
            boost::asio::use_awaitable);
        co_return Guard(*this);
    }

    // The lock at once when it is free, without the coroutine frame that lock() costs.
    std::optional<Guard> tryLock() {
        if (locked_) return std::nullopt;
        locked_ = true;
        return std::optional<Guard>(std::in_place, *this);
    }

    bool locked() const { return locked_; }

private:
    void unlock() {
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        // Hand the lock straight to the next waiter.
        Waiter next = std::move(waiters_.front());
        waiters_.pop_front();
        boost::asio::post(next.executor,
                          [h = std::move(next.handler)]() mutable { std::move(h)(); });
    }

    struct Waiter {
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void()> handler;
    };
    bool locked_ = false;
    std::deque<Waiter> waiters_;
};

}  // namespace quillmere
