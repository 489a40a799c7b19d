#include "sound_worker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/audio.h"

namespace quillmere {

namespace asio = boost::asio;

struct SoundWorker::Shared {
    Shared(asio::any_io_executor e, Check c, Checked d)
        : executor(std::move(e)), check(std::move(c)), checked(std::move(d)) {}

    const asio::any_io_executor executor;
    const Check check;
    const Checked checked;

    std::mutex mutex;  // for what the worker's thread and the others share, below
    std::condition_variable wake;
    std::uint64_t requested = 0;  // checks asked for, numbered from 1
    std::uint64_t begun = 0;      // the number of the latest check begun: it covers every one up to it
    bool busy = false;            // a check is running
    bool stop = false;
    bool open = true;  // results still go to the executor

    // On the executor only: who waits in fresh() for which check, and where its result goes.
    struct Waiter {
        std::uint64_t number;
        std::optional<SoundCheck>* result;
        asio::steady_timer* timer;
    };
    std::vector<Waiter*> waiters;

    std::uint64_t ask() {
        std::uint64_t number = 0;
        {
            const std::lock_guard lock(mutex);
            number = ++requested;
        }
        wake.notify_one();
        return number;
    }

    // On the executor: check number `number` is done.
    void deliver(std::uint64_t number, const SoundCheck& result) {
        {
            const std::lock_guard lock(mutex);
            if (!open) return;
        }
        for (Waiter* w : waiters) {
            if (w->number > number || w->result->has_value()) continue;
            *w->result = result;
            w->timer->cancel();
        }
        if (checked) checked(result);
    }

    static void run(const std::shared_ptr<Shared>& s) {
        // Made here, not on the service's thread: it calls COM on Windows. It asks for a
        // check whenever the system reports a change of the default device or a device's state.
        const platform::OutputDeviceWatch watch([raw = s.get()] { raw->ask(); });
        std::unique_lock lock(s->mutex);
        for (;;) {
            s->wake.wait(lock, [&] { return s->stop || s->requested > s->begun; });
            if (s->stop) return;
            const std::uint64_t number = s->begun = s->requested;
            s->busy = true;
            lock.unlock();
            SoundCheck result = s->check();
            lock.lock();
            s->busy = false;
            // Posted under the lock: the destructor cannot close the way meanwhile.
            if (s->open)
                asio::post(s->executor, [s, number, result = std::move(result)] { s->deliver(number, result); });
        }
    }
};

SoundWorker::SoundWorker(asio::any_io_executor executor, Check check, Checked checked)
    : shared_(std::make_shared<Shared>(std::move(executor), std::move(check), std::move(checked))) {}

SoundWorker::~SoundWorker() {
    bool busy = false;
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
        shared_->open = false;
        busy = shared_->busy;
    }
    shared_->wake.notify_all();
    if (!thread_.joinable()) return;
    // A check in flight may wait for ever (a system that does not answer): never for it.
    if (busy)
        thread_.detach();
    else
        thread_.join();
}

void SoundWorker::start() {
    if (thread_.joinable()) return;
    shared_->ask();
    thread_ = std::thread([shared = shared_] { Shared::run(shared); });
}

void SoundWorker::request() { shared_->ask(); }

asio::awaitable<std::optional<SoundCheck>> SoundWorker::fresh(std::chrono::milliseconds patience) {
    const std::shared_ptr<Shared> shared = shared_;
    const std::uint64_t number = shared->ask();
    std::optional<SoundCheck> result;
    asio::steady_timer timer(co_await asio::this_coro::executor, patience);
    Shared::Waiter waiter{number, &result, &timer};
    shared->waiters.push_back(&waiter);
    // Off the list however this ends: resumed, or destroyed with the io_context unresumed.
    struct Leave {
        Shared& shared;
        Shared::Waiter* waiter;
        ~Leave() { std::erase(shared.waiters, waiter); }
    } leave{*shared, &waiter};
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return result;
}

}  // namespace quillmere
