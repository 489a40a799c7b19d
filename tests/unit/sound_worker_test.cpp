#include "sound_worker.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quillmere {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// A check that waits until the test lets it finish: check n gives a Preamp of -n dB. Shared
// with the worker's thread, which may outlive the test's objects.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int begun = 0, allowed = 0;

    SoundCheck check() {
        std::unique_lock lock(mutex);
        const int n = ++begun;
        changed.wait(lock, [&] { return allowed >= n; });
        return makeSoundCheck({}, std::nullopt, {-static_cast<double>(n), false, {}});
    }
    int checksBegun() {
        const std::lock_guard lock(mutex);
        return begun;
    }
    void allow(int n) {
        {
            const std::lock_guard lock(mutex);
            allowed = n;
        }
        changed.notify_all();
    }
};

// Waits on the io_context (never blocking it) until done() holds, for at most a minute.
asio::awaitable<void> until(std::function<bool()> done) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 60000 && !done(); ++i) {
        timer.expires_after(milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(done());
}

TEST(SoundWorker, ResultsComeBackOnTheExecutorAndAWaiterGetsACheckBegunAfterIt) {
    const auto gate = std::make_shared<Gate>();
    asio::io_context io;
    std::vector<double> delivered;
    std::vector<std::thread::id> deliveredOn;
    SoundWorker worker(io.get_executor(), [gate] { return gate->check(); }, [&](const SoundCheck& check) {
        delivered.push_back(check.preamp.db);
        deliveredOn.push_back(std::this_thread::get_id());
    });
    worker.start();
    std::optional<SoundCheck> fresh;
    bool freshCame = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // The first check is in flight when the waiter comes: it does not count for it.
        co_await until([&] { return gate->checksBegun() == 1; });
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            fresh = co_await worker.fresh();
            freshCame = true;
        }, asio::detached);
        // The waiter has asked (it started before these posts ran); three more requests come
        // meanwhile, from another thread.
        co_await asio::post(io, asio::use_awaitable);
        co_await asio::post(io, asio::use_awaitable);
        std::thread([&] {
            for (int i = 0; i < 3; ++i) worker.request();
        }).join();
        gate->allow(1);
        co_await until([&] { return delivered.size() == 1; });
        EXPECT_FALSE(freshCame);
        // One check for the waiter and the three requests.
        co_await until([&] { return gate->checksBegun() == 2; });
        gate->allow(2);
        co_await until([&] { return freshCame; });
    }, asio::detached);
    io.run();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->preamp.db, -2);
    EXPECT_EQ(delivered, (std::vector<double>{-1, -2}));
    EXPECT_EQ(deliveredOn, (std::vector<std::thread::id>(2, std::this_thread::get_id())));
    EXPECT_EQ(gate->checksBegun(), 2);
}

TEST(SoundWorker, AWaiterGoesWithoutAfterItsPatienceAndNothingWaitsForAStuckCheck) {
    const auto gate = std::make_shared<Gate>();
    asio::io_context io;
    int delivered = 0;
    auto worker = std::make_unique<SoundWorker>(io.get_executor(), [gate] { return gate->check(); },
                                                [&](const SoundCheck&) { ++delivered; });
    worker->start();
    std::optional<SoundCheck> fresh;
    bool freshCame = false;
    int ticks = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        fresh = co_await worker->fresh(milliseconds(50));
        freshCame = true;
    }, asio::detached);
    // The service's thread goes on meanwhile.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await until([&] { return ++ticks, freshCame; });
    }, asio::detached);
    io.run();
    EXPECT_FALSE(fresh);
    EXPECT_GT(ticks, 1);
    // Ended while its check still waits: the end does not wait for it, and nothing comes back.
    worker.reset();
    gate->allow(10);
    io.restart();
    io.run();
    EXPECT_EQ(delivered, 0);
}

}  // namespace
}  // namespace quillmere
