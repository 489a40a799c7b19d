#include "screen.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "session.h"
#include "test_support.h"

namespace quillmere {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace testing;
using std::chrono::milliseconds;

constexpr std::string_view away = "퀼미어 PC 연결 · 다른 사용자가 사용 중";

// One copy of the service on a free loopback port, its server on a thread of its own: serving
// with a boost of 180 from a paired page, or waiting (made without the port). ScreenTurns opens
// that same port again, counting its tries; `beforeOpen` runs before each.
struct Copy {
    ConfigFolder folder;
    std::unique_ptr<bridge> b = testBridge(folder.path());
    asio::io_context io;
    tcp::endpoint endpoint;
    std::unique_ptr<HttpServer> server;
    std::unique_ptr<ScreenTurns> turns;
    std::vector<std::string> tips;  // the tooltip after each `changed`
    std::atomic<int> opens{0};
    std::function<void(int attempt)> beforeOpen;
    std::atomic<int> requests{0};
    std::promise<void> requestEntered;  // set at the first request
    int quits = 0;
    std::thread thread;

    explicit Copy(bool serving = true, milliseconds retryFor = portRetryFor) {
        auto listener = openListener(io, {asio::ip::address_v4::loopback(), 0});
        EXPECT_FALSE(listener.failed());
        endpoint = (*listener)->local_endpoint();
        b->paired = true;
        EXPECT_FALSE(b->apply(180));
        b->changed = [this] { tips.push_back(trayTooltip(*b)); };
        if (!serving) {
            b->serving = false;
            listener.value().reset();  // the port is free again
        }
        server = std::make_unique<HttpServer>(io, serving ? std::move(listener).value() : nullptr, HttpLimits{},
                                              [this](ResponseWriter& w, Request& r) {
                                                  if (++requests == 1) requestEntered.set_value();
                                                  return b->ServeHTTP(w, r);
                                              });
        b->quit = [this] {
            ++quits;
            server->close();
        };
        turns = std::make_unique<ScreenTurns>(
            *b, *server,
            [this] {
                const int attempt = ++opens;
                if (beforeOpen) beforeOpen(attempt);
                return openListener(io, endpoint);
            },
            retryFor);
        thread = std::thread([this] { server->serve(); });
    }
    ~Copy() {
        server->close();
        thread.join();  // a server that nothing listens on ends as well
    }

    std::future<void> spawn(asio::awaitable<void> task) {
        return asio::co_spawn(io, std::move(task), asio::use_future);
    }
    void follow(bool onScreen) { spawn(turns->follow(onScreen)).get(); }

    // What the service's task sees, read there.
    template <class F>
    auto onTask(F f) {
        std::promise<decltype(f())> result;
        asio::post(io, [&] { result.set_value(f()); });
        return result.get_future().get();
    }
    bool serving() {
        return onTask([this] { return b->serving && server->listening(); });
    }
    std::int64_t gain() {
        return onTask([this] { return b->gain; });
    }
    std::string gainFile() const { return folder.read("quillmere-web-gain.txt"); }
};

// One whole request on a new connection, read to the end: "refused" when nothing listens, ""
// when the connection is cut without an answer.
std::string ask(const tcp::endpoint& endpoint, const std::string& request) {
    asio::io_context client;
    tcp::socket s(client);
    boost::system::error_code ec;
    s.connect(endpoint, ec);
    if (ec) return "refused";
    asio::write(s, asio::buffer(request), ec);
    std::string out;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
}

std::string controlRequest(std::string_view method, std::string_view path, std::string_view body = {}) {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:19871\r\nOrigin: " +
           std::string(testOrigin) + "\r\nAuthorization: Bearer " + testToken +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

std::string statusGain(const tcp::endpoint& endpoint) {
    const std::string answer = ask(endpoint, controlRequest("GET", "/status"));
    const auto at = answer.find("\"gain\":");
    return at == std::string::npos ? answer : answer.substr(at + 7, 3);
}

// Holds `mu` on the service's task until `release` is cancelled: a request that holds the lock.
asio::awaitable<void> holdLock(bridge& b, asio::steady_timer& release, std::promise<void>& held) {
    auto guard = co_await b.mu.lock();
    held.set_value();
    co_await release.async_wait(asio::as_tuple(asio::use_awaitable));
}

TEST(ScreenTurns, LeavingWritesZeroDecibelsAndAnswersNothingComingBackRestoresTheGain) {
    Copy copy;
    ASSERT_EQ(statusGain(copy.endpoint), "180");
    asio::io_context client;
    tcp::socket idle(client);  // a page's keep-alive connection, open at the switch
    idle.connect(copy.endpoint);
    const std::string token = copy.b->token, code = copy.b->code;

    copy.follow(false);
    EXPECT_EQ(copy.gainFile(), gainFileText(100));
    EXPECT_FALSE(copy.serving());
    EXPECT_EQ(copy.gain(), 180);  // kept for the user's return
    EXPECT_EQ(ask(copy.endpoint, controlRequest("GET", "/status")), "refused");
    std::string cut;
    boost::system::error_code ec;
    asio::read(idle, asio::dynamic_buffer(cut), ec);
    EXPECT_EQ(cut, "");
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    copy.follow(false);  // changes nothing

    copy.follow(true);
    EXPECT_TRUE(copy.serving());
    EXPECT_EQ(copy.gainFile(), gainFileText(180));
    EXPECT_EQ(statusGain(copy.endpoint), "180");  // with the same token
    copy.follow(true);  // changes nothing
    EXPECT_EQ(copy.opens, 1);
    EXPECT_EQ(copy.onTask([&] { return copy.b->token + copy.b->code; }), token + code);
    EXPECT_EQ(copy.tips, (std::vector<std::string>{std::string(away), "퀼미어 PC 연결 · 부스트 180 %"}));
}

// The leave is one step under `mu`: a gain request queued behind it finds its connection cut
// when it gets `mu`, and writes nothing.
TEST(ScreenTurns, ARequestThatGetsTheLockAfterTheLeaveChangesNothing) {
    Copy copy;
    asio::steady_timer release(copy.io, asio::steady_timer::time_point::max());
    std::promise<void> held;
    auto holding = copy.spawn(holdLock(*copy.b, release, held));
    held.get_future().wait();
    auto leaving = copy.spawn(copy.turns->follow(false));
    std::future<std::string> answer = std::async(std::launch::async, [&] {
        return ask(copy.endpoint, controlRequest("POST", "/gain", "{\"gain\":200}"));
    });
    copy.requestEntered.get_future().wait();  // waits for `mu` behind the leave from here
    asio::post(copy.io, [&] { release.cancel(); });
    leaving.get();
    holding.get();
    EXPECT_EQ(answer.get(), "");
    EXPECT_EQ(copy.gainFile(), gainFileText(100));
    EXPECT_EQ(copy.gain(), 180);
}

TEST(ScreenTurns, ComingTriesThePortWhileTheOtherCopyHoldsIt) {
    Copy copy(false, milliseconds(300));
    asio::io_context other;
    auto blocker = openListener(other, copy.endpoint);
    ASSERT_FALSE(blocker.failed());
    copy.folder.write("quillmere-web-gain.txt", gainFileText(150));  // the other user's boost

    // Held for longer than the tries last: the copy goes on waiting, and writes nothing.
    copy.follow(true);
    EXPECT_FALSE(copy.serving());
    EXPECT_EQ(copy.gainFile(), gainFileText(150));

    // Let go at the third try of the next turn: it serves, with its own gain.
    copy.opens = 0;
    copy.beforeOpen = [&](int attempt) {
        if (attempt == 3) blocker.value().reset();
    };
    copy.follow(true);
    EXPECT_EQ(copy.opens, 3);
    EXPECT_TRUE(copy.serving());
    EXPECT_EQ(copy.gainFile(), gainFileText(180));
    EXPECT_EQ(statusGain(copy.endpoint), "180");
}

TEST(ScreenTurns, TheLatestTurnCounts) {
    {
        SCOPED_TRACE("away and back while a request holds the lock: nothing changes");
        Copy copy;
        asio::steady_timer release(copy.io, asio::steady_timer::time_point::max());
        std::promise<void> held;
        auto holding = copy.spawn(holdLock(*copy.b, release, held));
        held.get_future().wait();
        auto leaving = copy.spawn(copy.turns->follow(false));
        auto coming = copy.spawn(copy.turns->follow(true));
        asio::post(copy.io, [&] { release.cancel(); });
        leaving.get();
        coming.get();
        EXPECT_TRUE(copy.serving());
        EXPECT_EQ(copy.gainFile(), gainFileText(180));
        EXPECT_EQ(copy.tips, std::vector<std::string>{});
        EXPECT_EQ(statusGain(copy.endpoint), "180");
    }
    {
        SCOPED_TRACE("away again while trying for the port: the tries stop");
        Copy copy(false);
        asio::io_context other;
        auto blocker = openListener(other, copy.endpoint);
        ASSERT_FALSE(blocker.failed());
        std::promise<void> secondTry;
        copy.beforeOpen = [&](int attempt) {
            if (attempt == 2) secondTry.set_value();
        };
        auto coming = copy.spawn(copy.turns->follow(true));
        secondTry.get_future().wait();
        copy.follow(false);
        blocker.value().reset();  // a try after this would take the port
        coming.get();
        EXPECT_FALSE(copy.serving());
        EXPECT_EQ(ask(copy.endpoint, controlRequest("GET", "/status")), "refused");
    }
}

// A copy that waits owns nothing of the gain file: the icon's "부스트 끄기" and its end change
// only its own gain, and nothing comes after the end.
TEST(ScreenTurns, AWaitingCopyWritesNothingNotEvenAtItsEnd) {
    Copy copy(false);
    copy.folder.write("quillmere-web-gain.txt", gainFileText(150));
    EXPECT_EQ(copy.onTask([&] { return trayTooltip(*copy.b); }), away);
    PairingNotice notice(copy.b->code, [](std::string_view, std::string_view) {});
    TrayView view([](std::string_view) {}, [](std::string_view, std::string_view) {},
                  [](std::string_view, std::string_view) {});
    copy.spawn(runTrayCommand(*copy.b, TrayCommand::boostOff, notice, view)).get();
    EXPECT_EQ(copy.gain(), 100);
    asio::co_spawn(copy.io, endService(*copy.b), asio::detached);
    copy.thread.join();  // serving has ended, though nothing listened
    copy.thread = std::thread([] {});
    EXPECT_EQ(copy.quits, 1);
    EXPECT_EQ(copy.gainFile(), gainFileText(150));

    asio::io_context io;  // the turn that comes after the end
    asio::co_spawn(io, copy.turns->follow(true), asio::detached);
    io.run();
    EXPECT_EQ(copy.opens, 0);
    EXPECT_EQ(copy.gainFile(), gainFileText(150));
}

}  // namespace
}  // namespace quillmere
