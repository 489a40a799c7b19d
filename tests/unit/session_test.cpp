#include "session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "platform.h"
#include "repair.h"
#include "sign_in.h"
#include "sound_worker.h"
#include "test_support.h"

namespace quillmere {
namespace {

using namespace testing;
namespace asio = boost::asio;
using std::chrono::milliseconds;

struct Shown {
    std::string title, text;
};

// Holds `mu` for a while on the io_context, then applies `gain` before letting go: a request
// that holds the lock.
asio::awaitable<void> holdLock(bridge& b, milliseconds hold, std::int64_t gain) {
    auto held = co_await b.mu.lock();
    asio::steady_timer timer(co_await asio::this_coro::executor, hold);
    co_await timer.async_wait(asio::use_awaitable);
    (void)b.apply(gain);
}

TEST(TrayMenu, ItemsInOrderAndWhatEachDoes) {
    struct Case {
        std::string_view text;
        TrayCommand command;
        std::int64_t gain;    // afterwards: a request wrote 150 just before
        int quits;            // quit hook runs
        int notices;          // pairing-code notices shown
        bool newToken;        // pages holding the token must pair again
        bool startsAtSignIn;  // afterwards: it was off before
        int reports;          // sound check reports shown
    };
    const Case cases[] = {
        {"연결 코드 보기", TrayCommand::showCode, 150, 0, 1, false, false, 0},
        {"연결 해제", TrayCommand::forget, 150, 0, 0, true, false, 0},
        {"부스트 끄기 (0 dB)", TrayCommand::boostOff, 100, 0, 0, false, false, 0},
        {"Windows 시작 시 실행", TrayCommand::startAtSignIn, 150, 0, 0, false, true, 0},
        {"소리 점검", TrayCommand::soundCheck, 150, 0, 0, false, false, 1},
        {"소리 고치기", TrayCommand::repair, 150, 0, 0, false, false, 0},  // nothing stands in the way
        {"", TrayCommand::none, 150, 0, 0, false, false, 0},
        {"연결 종료", TrayCommand::end, 100, 1, 0, false, false, 0},
    };
    ASSERT_EQ(trayMenu.size(), std::size(cases));
    EXPECT_EQ(trayMenuTexts(), (std::vector<std::string>{"연결 코드 보기", "연결 해제", "부스트 끄기 (0 dB)",
                                                         "Windows 시작 시 실행", "소리 점검", "소리 고치기", "",
                                                         "연결 종료"}));
    const SignInValuesTurn turn;
    ConfigFolder signIn;  // the POSIX stand-in's sign-in values; Windows uses the registry
    const ScopedEnv keys("QUILLMERE_SIGN_IN_FOLDER", signIn.path());
    const auto turnOff = [] {
        (void)platform::deleteSignInValue(platform::SignInKey::approved, signInValueName);
        (void)platform::deleteSignInValue(platform::SignInKey::run, signInValueName);
    };
    for (std::size_t i = 0; i < trayMenu.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(trayMenu[i].text, c.text);
        EXPECT_EQ(trayMenu[i].command, c.command);

        ConfigFolder folder;
        auto b = testBridge(folder.path());
        ASSERT_FALSE(b->apply(180));
        turnOff();
        int quits = 0;
        b->quit = [&] { ++quits; };
        std::promise<Shown> shown;
        int notices = 0;
        PairingNotice notice(b->code, [&](std::string_view title, std::string_view text) {
            ++notices;
            shown.set_value({std::string(title), std::string(text)});
        });
        std::promise<Shown> reported;
        int reports = 0;
        std::vector<std::string> balloons;
        const auto balloon = [&](std::string_view title, std::string_view text) {
            balloons.push_back(std::string(title) + "|" + std::string(text));
        };
        TrayView view([](std::string_view) {}, balloon,
                      [&](std::string_view title, std::string_view text) {
                          ++reports;
                          reported.set_value({std::string(title), std::string(text)});
                      },
                      balloon);
        asio::io_context io;
        SoundWorker sound(io.get_executor(), [dir = folder.path()] { return checkSound(dir); });
        // Only the report and the repair ask it for a check.
        if (c.reports || c.command == TrayCommand::repair) sound.start();
        b->sound = &sound;
        // Nothing stands in the way of the boost here: "소리 고치기" reaches nothing outside.
        const auto outside = [](std::string_view, std::string_view) { ADD_FAILURE() << "a repair reached outside"; };
        SoundRepair repair(io.get_executor(), {.runSetup = [] { ADD_FAILURE(); return Error(); },
                                               .deviceSelector = [] { ADD_FAILURE(); return std::optional<std::string>(); },
                                               .soundPanel = [] { ADD_FAILURE(); return std::string(); },
                                               .open = [](const std::string&, const std::vector<std::string>&) {
                                                   ADD_FAILURE();
                                                   return std::optional<platform::StartFailure>();
                                               },
                                               .notice = outside});
        const RepairTask repairTask = [&] { return repairSound(*b, view, repair); };
        // A request holds the lock and writes 150 first: the command waits for it.
        asio::co_spawn(io, holdLock(*b, milliseconds(50), 150), asio::detached);
        asio::co_spawn(io, runTrayCommand(*b, c.command, notice, view, repairTask), asio::detached);
        io.run();
        if (c.notices) {
            const Shown s = shown.get_future().get();
            EXPECT_EQ(s.title, "퀼미어 PC 연결 코드");
            EXPECT_EQ(s.text, PairingNotice::text(testCode));
        }
        if (c.reports) {
            // The report is made under the lock after the request's 150.
            const Shown s = reported.get_future().get();
            EXPECT_EQ(s.title, "소리 점검");
            EXPECT_EQ(s.text, soundReport(checkSound(folder.path()), 150));
            EXPECT_NE(s.text.find("부스트 150 % → 실제 +3.5 dB"), std::string::npos) << s.text;
        }
        EXPECT_EQ(b->gain, c.gain);
        EXPECT_EQ(folder.read("quillmere-web-gain.txt"), gainFileText(b->gain));
        EXPECT_EQ(quits, c.quits);
        EXPECT_EQ(notices, c.notices);
        EXPECT_EQ(b->token != testToken, c.newToken);
        EXPECT_EQ(startsAtSignIn(), c.startsAtSignIn);
        EXPECT_EQ(reports, c.reports);
        // The repair says at once that the boost can be heard; nothing else shows a balloon here.
        EXPECT_EQ(balloons, c.command == TrayCommand::repair ? std::vector<std::string>{"소리 고치기|이제 부스트가 들립니다."}
                                                             : std::vector<std::string>{});
    }
    turnOff();
}

TEST(TrayView, SecondLineFromTheLastCheckAndOneBalloonPerChange) {
    ConfigFolder folder("Include: quillmere-web-gain.txt\r\n");
    folder.write("quillmere-web-gain.txt", gainFileText(100));
    auto b = testBridge(folder.path());
    std::vector<std::string> tips, balloons;
    TrayView view([&](std::string_view tip) { tips.emplace_back(tip); },
                  [&](std::string_view title, std::string_view text) {
                      balloons.push_back(std::string(title) + "|" + std::string(text));
                  });
    view.showCheck(*b, checkSound(folder.path()));
    folder.write("config.txt", "Preamp: -6 dB\r\nInclude: quillmere-web-gain.txt\r\n");
    view.showCheck(*b, checkSound(folder.path()));
    b->paired = true;
    ASSERT_FALSE(b->apply(200));
    // A gain shows the state with the last check's line: nothing is read for it.
    folder.write("config.txt", "Preamp: -3 dB\r\nInclude: quillmere-web-gain.txt\r\n");
    view.showState(*b);
    view.showCheck(*b, checkSound(folder.path()));
    EXPECT_EQ(tips, (std::vector<std::string>{
                        "퀼미어 PC 연결 · 연결 대기 중",
                        "퀼미어 PC 연결 · 연결 대기 중\n부스트가 들리지 않음: 다른 Preamp -6 dB",
                        "퀼미어 PC 연결 · 부스트 200 %\n부스트가 들리지 않음: 다른 Preamp -6 dB",
                        "퀼미어 PC 연결 · 부스트 200 %",
                    }));
    EXPECT_EQ(balloons, (std::vector<std::string>{"부스트가 들리지 않습니다|config.txt의 ‘Preamp: -6 dB’ 줄이 부스트를 "
                                                  "상쇄합니다. 이 줄의 값을 올리거나 지우세요."}));
}

TEST(TrayTooltip, FollowsPairingAndEveryGainChangeUnderTheLock) {
    ConfigFolder folder;
    auto b = testBridge(folder.path());
    std::vector<std::string> tips;
    b->changed = [&] {
        EXPECT_TRUE(b->mu.locked());
        tips.push_back(trayTooltip(*b));
    };
    const std::string bearer = "Bearer " + testToken;
    auto control = [&](std::string method, std::string path, std::string body = {}) {
        return serve(*b, {std::move(method), std::move(path), "127.0.0.1:19871",
                          {{"Origin", std::string(testOrigin)}, {"Authorization", bearer}}, std::move(body)});
    };
    EXPECT_EQ(trayTooltip(*b), "퀼미어 PC 연결 · 연결 대기 중");
    EXPECT_EQ(control("POST", "/gain", "{\"gain\":150}").status, 200);
    EXPECT_EQ(serve(*b, {"POST", "/pair", "127.0.0.1:19871", {{"Origin", std::string(testOrigin)}},
                         "{\"code\":\"99999999\"}"}).status, 401);
    EXPECT_EQ(serve(*b, {"POST", "/pair", "127.0.0.1:19871", {{"Origin", std::string(testOrigin)}},
                         "{\"code\":\"" + std::string(testCode) + "\"}"}).status, 200);
    EXPECT_EQ(control("POST", "/gain", "{\"gain\":200}").status, 200);
    folder.write("config.txt", "no hook");
    EXPECT_EQ(control("POST", "/gain", "{\"gain\":120}").status, 409);
    folder.write("config.txt", "Include: quillmere-web-gain.txt");
    EXPECT_EQ(control("POST", "/quit").status, 200);
    EXPECT_EQ(tips, (std::vector<std::string>{"퀼미어 PC 연결 · 연결 대기 중", "퀼미어 PC 연결 · 부스트 150 %",
                                               "퀼미어 PC 연결 · 부스트 200 %", "퀼미어 PC 연결 · 부스트 100 %"}));
}

TEST(PairingNotice, AtMostOneOpenAtATime) {
    std::promise<void> closeFirst;
    std::shared_future<void> closed = closeFirst.get_future().share();
    std::atomic<int> calls = 0;
    PairingNotice notice(testCode, [&](std::string_view, std::string_view) {
        if (++calls == 1) closed.wait();  // the user has not pressed OK yet
    });
    notice.show();
    notice.show();
    EXPECT_TRUE(notice.open());
    closeFirst.set_value();
    for (int i = 0; i < 3000 && notice.open(); ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_FALSE(notice.open());
    EXPECT_EQ(calls, 1);
    notice.show();  // closed: it may be shown again
    for (int i = 0; i < 3000 && (notice.open() || calls < 2); ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(calls, 2);
}

// A gain request as the server hands it over; its body comes after `delay` (the client holds
// `mu` meanwhile, since the gate takes it before the body is read).
struct GainRequest {
    class Body final : public BodyReader {
    public:
        Body(milliseconds delay, std::string text) : delay_(delay), text_(std::move(text)) {}
        asio::awaitable<Result<std::string>> read(std::size_t limit) override {
            asio::steady_timer timer(co_await asio::this_coro::executor, delay_);
            co_await timer.async_wait(asio::use_awaitable);
            co_return std::exchange(text_, {}).substr(0, limit);
        }

    private:
        milliseconds delay_;
        std::string text_;
    };

    GainRequest(std::int64_t gain, milliseconds delay) : body(delay, "{\"gain\":" + std::to_string(gain) + "}") {}
    asio::awaitable<void> run(bridge& b) {
        Request r{"POST", "127.0.0.1:19871", "/gain", {}, &body};
        r.fields = {{"Origin", testOrigin}, {"Authorization", bearer}};
        co_await b.ServeHTTP(writer, r);
    }

    const std::string bearer = "Bearer " + testToken;
    Body body;
    RecordingWriter writer;
};

// A bridge on a config folder of its own that records every gain reaching the gain file, in
// order, and counts the runs of its quit hook (from whichever thread runs them).
struct RecordedBridge {
    RecordedBridge() {
        b->changed = [this] { gains.push_back(b->gain); };
        b->quit = [this] { ++quits; };
    }
    ConfigFolder folder;
    std::unique_ptr<bridge> b = testBridge(folder.path());
    std::vector<std::int64_t> gains;
    std::atomic<int> quits = 0;
};

const std::string endingAnswer = "{\"error\":\"the service is ending\"}\n";

// The race on the service's task: a request holds `mu` (its body still coming) when the
// end begins, and another one queues for `mu` behind the end. The first one's gain is written
// before the reset; the second one's never.
TEST(SessionEnd, NoGainAfterTheReset) {
    RecordedBridge r;
    GainRequest holding(150, milliseconds(50)), queued(200, milliseconds(0));
    asio::io_context io;
    asio::co_spawn(io, holding.run(*r.b), asio::detached);
    asio::co_spawn(io, endService(*r.b), asio::detached);
    asio::co_spawn(io, queued.run(*r.b), asio::detached);
    io.run();
    EXPECT_EQ(r.gains, (std::vector<std::int64_t>{150, 100}));
    EXPECT_EQ(r.folder.read("quillmere-web-gain.txt"), gainFileText(100));
    EXPECT_EQ(holding.writer.response.status, 200);
    EXPECT_EQ(queued.writer.response.status, 503);
    EXPECT_EQ(queued.writer.response.body, endingAnswer);
    EXPECT_EQ(r.quits, 1);
}

// Once the end has begun, whatever takes `mu` changes nothing: no gain, no pairing, no count of
// attempts; the requests are answered 503, and a second end only runs the quit hook again.
TEST(SessionEnd, WhatComesAfterTheEndChangesNothing) {
    RecordedBridge r;
    runAwaitable(endService(*r.b));
    ASSERT_EQ(r.gains, (std::vector<std::int64_t>{100}));
    ASSERT_TRUE(r.b->ending);

    const std::string bearer = "Bearer " + testToken;
    const Fields control = {{"Origin", std::string(testOrigin)}, {"Authorization", bearer}};
    const RequestParts requests[] = {
        {"POST", "/gain", "127.0.0.1:19871", control, "{\"gain\":200}"},
        {"POST", "/quit", "127.0.0.1:19871", control, ""},
        {"GET", "/status", "127.0.0.1:19871", control, ""},
        {"GET", "/health", "127.0.0.1:19871", control, ""},
        {"POST", "/pair", "127.0.0.1:19871", {{"Origin", std::string(testOrigin)}},
         "{\"code\":\"" + std::string(testCode) + "\"}"},
    };
    for (const RequestParts& request : requests) {
        SCOPED_TRACE(request.path);
        const Response res = serve(*r.b, request);
        EXPECT_EQ(res.status, 503);
        EXPECT_EQ(res.body, endingAnswer);
        EXPECT_EQ(res.header("Access-Control-Allow-Origin"), std::string(testOrigin));
    }
    PairingNotice notice(r.b->code, [](std::string_view, std::string_view) {});
    TrayView view([](std::string_view) {}, [](std::string_view, std::string_view) {},
                  [](std::string_view, std::string_view) {});
    const std::string token = r.b->token;
    runAwaitable(runTrayCommand(*r.b, TrayCommand::boostOff, notice, view));
    runAwaitable(runTrayCommand(*r.b, TrayCommand::forget, notice, view));
    runAwaitable(runTrayCommand(*r.b, TrayCommand::end, notice, view));
    EXPECT_EQ(r.b->token, token);
    EXPECT_EQ(r.gains, (std::vector<std::int64_t>{100}));
    EXPECT_FALSE(r.b->paired);
    EXPECT_EQ(r.b->attempts, 0);
    EXPECT_EQ(r.quits, 2);
    EXPECT_EQ(r.folder.read("quillmere-web-gain.txt"), gainFileText(100));
}

// The session's end from the desktop's thread while the service's task runs a request that holds
// `mu`, its body still coming. When `mu` is free in time, the reset follows the request's write;
// when it is not, the end is made without it after the wait, and the request's body, coming
// later, writes nothing.
TEST(SessionEnd, ResetsUnderTheLockOrWithoutItAfterTheWait) {
    struct Case {
        const char* name;
        milliseconds hold;                 // the request's body comes after this long
        milliseconds wait;                 // the end's wait for `mu`
        std::vector<std::int64_t> gains;   // written, in order
        int status;                        // the request's answer
    };
    // Far apart, so that a busy machine cannot swap the two.
    const Case cases[] = {
        {"lock free soon", milliseconds(50), milliseconds(10000), {150, 100}, 200},
        {"lock held too long", milliseconds(3000), milliseconds(300), {100}, 503},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordedBridge r;
        ASSERT_FALSE(r.b->apply(180));
        r.gains.clear();  // only what comes after counts
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        // The quit hook only counts: the service's task goes on, so that the request ends.
        GainRequest holding(150, c.hold);
        asio::co_spawn(io, holding.run(*r.b), asio::detached);
        // Runs after the request's first step, which ends waiting for its body with the lock.
        std::promise<bool> locked;
        asio::post(io, [&] { locked.set_value(r.b->mu.locked()); });
        std::thread service([&] { io.run(); });
        EXPECT_TRUE(locked.get_future().get());
        endServiceAndWait(io, *r.b, c.wait);
        work.reset();
        service.join();
        EXPECT_GE(r.quits, 1);
        EXPECT_EQ(r.gains, c.gains);
        EXPECT_EQ(holding.writer.response.status, c.status);
        EXPECT_EQ(r.folder.read("quillmere-web-gain.txt"), gainFileText(100));
    }
}

// Serving that has ended without the end (the io_context stopped: a quit just before) leaves
// nothing to wait for: the desktop's thread returns then, not after the wait.
TEST(SessionEnd, ReturnsOnceServingHasEnded) {
    ConfigFolder folder;
    auto b = testBridge(folder.path());
    asio::io_context io;
    asio::post(io, [&] { io.stop(); });
    std::thread service([&] { io.run(); });
    service.join();
    std::promise<void> returned;
    std::thread desktop([&] {
        endServiceAndWait(io, *b, std::chrono::seconds(60));
        returned.set_value();
    });
    EXPECT_EQ(returned.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    desktop.join();
    EXPECT_FALSE(b->ending);
}

}  // namespace
}  // namespace quillmere
