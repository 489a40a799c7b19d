/*
 * Sends requests for pairing, gain, status, health and quitting through the bridge's handler and
 * compares status codes and exact bodies. A Service joins a config folder on disk with a bridge
 * whose clock the test moves by hand, so the one-minute pairing window needs no waiting. Requests
 * within a test share the attempt count, the window, the gain and the folder, so their order
 * matters. Effects are checked where they land: in the bridge's fields, in the gain file, or in
 * the quit hook.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "build_config.h"
#include "sound_worker.h"
#include "test_support.h"

namespace quillmere {
namespace {

using namespace testing;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string bearer = "Bearer " + testToken;

// The clock hook holds a pointer to this object, so a Service has to stay where it was built; the
// tests keep it as a local variable.
struct Service {
    // Declared before the bridge, which is built from its path: members are initialised in this
    // order and destroyed in reverse.
    ConfigFolder folder;
    std::unique_ptr<bridge> b = testBridge(folder.path());
    Clock::time_point t0 = Clock::now();
    // Time since t0 as the bridge sees it. It changes only when a test sets it, so two requests in
    // a row happen at the same instant.
    Clock::duration elapsed{};

    Service() {
        // Starts the first window at the instant the bridge's clock will give, so that limits such
        // as exactly 60 s can be hit.
        b->window = t0;
        b->now = [this] { return t0 + elapsed; };
    }
    // Sends no Authorization header, as pairing is how a client gets its token. The body goes out
    // as given, so that broken JSON can be tested.
    Response pair(std::string body) {
        return serve(*b, {"POST", "/pair", "127.0.0.1:19871", {{"Origin", std::string(testOrigin)}}, std::move(body)});
    }
    // The code is put between the quotes without escaping, so it must hold no quote or backslash.
    Response pairWith(std::string_view code) { return pair("{\"code\":\"" + std::string(code) + "\"}"); }
    // A request as a paired page would send it, with the origin and the bearer token.
    Response control(std::string method, std::string path, std::string body = {}) {
        return serve(*b, {std::move(method), std::move(path), "127.0.0.1:19871",
                          {{"Origin", std::string(testOrigin)}, {"Authorization", bearer}},
                          std::move(body)});
    }
};

TEST(Pairing, SuccessReturnsTokenGainAndConfigured) {
    Service s;
    Response res = s.pairWith(testCode);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"configured\":true,\"gain\":100,\"token\":\"" + testToken + "\"}\n");
    // Without the include of the gain file, pairing still succeeds and merely reports configured
    // as false.
    s.folder.write("config.txt", "nothing");
    EXPECT_EQ(s.pairWith(testCode).body,
              "{\"configured\":false,\"gain\":100,\"token\":\"" + testToken + "\"}\n");
    // Correct codes count as attempts too.
    EXPECT_EQ(s.b->attempts, 2);
}

// The wrong codes include the right one with a blank before or after it, a digit short and a digit
// too long: it is compared whole and not trimmed.
TEST(Pairing, FiveAttemptsPerWindow) {
    Service s;
    for (const char* wrong : {"00000000", " 01234567", "01234567 ", "0123456", "012345678"})
        EXPECT_EQ(s.pairWith(wrong).body, "{\"error\":\"Incorrect code\"}\n") << wrong;
    // The right code, refused because five attempts are used up. The refusal itself is not
    // counted, so attempts stays at 5.
    Response limited = s.pairWith(testCode);
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body, "{\"error\":\"Wait one minute before retrying\"}\n");
    EXPECT_EQ(s.b->attempts, 5);

    s.elapsed = seconds(60);  // exactly 60 s: not yet expired
    EXPECT_EQ(s.pairWith(testCode).status, 429);
    s.elapsed = seconds(60) + milliseconds(1);
    EXPECT_EQ(s.pairWith(testCode).status, 200);  // first attempt of a renewed window
    EXPECT_EQ(s.b->attempts, 1);
    EXPECT_EQ(s.b->window, s.t0 + s.elapsed);
}

// The attempt at 100 s opens a window lasting until 160 s. Were windows laid end to end from t0,
// 150 s would fall into a new one beginning at 120 s, and the code would be accepted.
TEST(Pairing, RenewedWindowRunsFromTheRenewingAttempt) {
    Service s;
    s.elapsed = seconds(100);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(s.pairWith("99999999").status, 401);
    s.elapsed = seconds(150);  // 50 s into the renewed window, 150 s after the first
    EXPECT_EQ(s.pairWith(testCode).status, 429);
    s.elapsed = seconds(160) + milliseconds(1);
    EXPECT_EQ(s.pairWith(testCode).status, 200);
}

TEST(Pairing, SuccessesUseTheWindowAndShareOneToken) {
    Service s;
    for (int i = 0; i < 5; ++i) {
        Response res = s.pairWith(testCode);
        EXPECT_EQ(res.status, 200);
        EXPECT_NE(res.body.find(testToken), std::string::npos);
    }
    EXPECT_EQ(s.pairWith(testCode).status, 429);
}

TEST(Pairing, UndecodableBodiesNeitherCountNorRenew) {
    Service s;
    // With the window expired, a body that wrongly counted as an attempt would show twice: in
    // attempts and in a moved window.
    s.elapsed = seconds(61);  // the first window has expired, but nothing renews it
    for (const char* body : {"", "{\"code\":1234}", "{\"code\":\"1\",\"x\":1}", "{}{}",
                             "[\"01234567\"]", "{\"code\":\"01234567\"} x"}) {
        Response res = s.pair(body);
        EXPECT_EQ(res.status, 400) << body;
        EXPECT_EQ(res.body, "{\"error\":\"Invalid code\"}\n");
    }
    EXPECT_EQ(s.b->attempts, 0);
    EXPECT_EQ(s.b->window, s.t0);
    // Empty object, null and a null code decode to an empty code: counted, wrong.
    for (const char* body : {"{}", "null", "{\"code\":null}"})
        EXPECT_EQ(s.pair(body).status, 401) << body;
    EXPECT_EQ(s.b->attempts, 3);
    // The key is matched without regard to letter case. This is the fourth attempt of the window
    // that "{}" renewed, so the limit does not interfere.
    EXPECT_EQ(s.pair("{\"CODE\":\"01234567\"}").status, 200);
}

TEST(Gain, AcceptsOnlyIntegers100To200) {
    Service s;
    // The number must be written as an integer: 1e2 is refused although it equals 100, and so is
    // "150" in quotes. A missing gain is an error and not a default.
    for (const char* body : {"{\"gain\":99}", "{\"gain\":201}", "{\"gain\":0}", "{\"gain\":-5}",
                             "{\"gain\":150.5}", "{\"gain\":1e2}", "{\"gain\":\"150\"}",
                             "{\"gain\":true}", "{}", "null", "{\"gain\":150,\"x\":1}", ""}) {
        Response res = s.control("POST", "/gain", body);
        EXPECT_EQ(res.status, 400) << body;
        EXPECT_EQ(res.body, "{\"error\":\"Use 100 to 200\"}\n") << body;
    }
    // Refused requests must not have written the gain file, which does not exist until the first
    // accepted one.
    EXPECT_FALSE(std::filesystem::exists(s.folder.file("quillmere-web-gain.txt")));
    for (auto [body, gain] : {std::pair{"{\"gain\":100}", 100}, {"{\"gain\":200}", 200},
                              {"{\"GAIN\":150}", 150}}) {
        Response res = s.control("POST", "/gain", body);
        EXPECT_EQ(res.status, 200) << body;
        EXPECT_EQ(res.body, "{\"configured\":true,\"gain\":" + std::to_string(gain) + "}\n");
        EXPECT_EQ(s.folder.read("quillmere-web-gain.txt"), gainFileText(gain));
    }
    // Setting the gain it already has is answered as a success as well.
    EXPECT_EQ(s.control("POST", "/gain", "{\"gain\":150}").body, "{\"configured\":true,\"gain\":150}\n");
}

TEST(Gain, UnhookedConfigIsAConflictAndKeepsGain) {
    Service s;
    ASSERT_EQ(s.control("POST", "/gain", "{\"gain\":130}").status, 200);
    // Removes the include after a gain was set. The next change must fail as a whole: the status
    // below still reports 130, not 170.
    s.folder.write("config.txt", "Device: all\r\n");
    Response res = s.control("POST", "/gain", "{\"gain\":170}");
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.body, "{\"error\":\"Equalizer APO connection missing; run installer again\"}\n");
    Response status = s.control("GET", "/status", "ignored body");
    EXPECT_EQ(status.body, "{\"configured\":false,\"gain\":130,\"scope\":\"Equalizer APO output "
                           "devices\",\"version\":\"1.0\"}\n");
}

TEST(Status, ExactBody) {
    Service s;
    ASSERT_EQ(s.control("POST", "/gain", "{\"gain\":130}").status, 200);
    Response res = s.control("GET", "/st%61tus");  // the path arrives decoded from the server
    EXPECT_EQ(res.status, 404);
    res = s.control("GET", "/status");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"configured\":true,\"gain\":130,\"scope\":\"Equalizer APO output "
                        "devices\",\"version\":\"1.0\"}\n");
}

TEST(Health, AnswersFromACheckMadeForItAndHonoursTheEndingMark) {
    Service s;
    ScopedEnv noDevices("QUILLMERE_AUDIO_FOLDER", "");  // the POSIX stand-in: no devices
    boost::asio::io_context io;
    // The check runs over the same folder that the test rewrites, and the worker shares its
    // io_context with the health requests.
    SoundWorker sound(io.get_executor(), [dir = s.folder.path()] { return checkSound(dir); });
    sound.start();
    s.b->sound = &sound;
    const auto health = [&] {
        return serve(io, *s.b, {"GET", "/health", "127.0.0.1:19871",
                                {{"Origin", std::string(testOrigin)}, {"Authorization", bearer}}, ""});
    };
    s.folder.write("config.txt", "Preamp: -6 dB\r\nInclude: quillmere-web-gain.txt\r\n");
    Response res = health();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    // The devices come from the system (none natively); the Preamp part from config.txt.
    EXPECT_TRUE(res.body.starts_with("{\"app\":\"" QUILLMERE_VERSION "\",\"devices\":[")) << res.body;
    EXPECT_TRUE(res.body.ends_with("],\"preamp\":-6,\"preampPartial\":false}\n")) << res.body;
    // Changed between two requests: an answer kept from the first check would still say -6. The
    // device line ends the sum, so -9 is left out and the flag is set.
    s.folder.write("config.txt", "Preamp: -2.5 dB\r\nDevice: Speakers\r\nPreamp: -9 dB\r\n");
    EXPECT_TRUE(health().body.ends_with("],\"preamp\":-2.5,\"preampPartial\":true}\n"));
    // Without a check in time, it says so.
    s.b->sound = nullptr;
    res = health();
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, "{\"error\":\"the sound check did not finish\"}\n");
    // Put back so that the next 503 stems from the ending mark and not from the lack of a check,
    // as its message shows.
    s.b->sound = &sound;
    s.b->ending = true;
    res = health();
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, "{\"error\":\"the service is ending\"}\n");
}

TEST(Quit, ResetsGainAnswersThenRunsHookOnceDelayed) {
    Service s;
    ASSERT_EQ(s.control("POST", "/gain", "{\"gain\":180}").status, 200);
    s.b->quitDelay = milliseconds(50);
    int hookRuns = 0;
    Clock::time_point hookAt;
    s.b->quit = [&] {
        ++hookRuns;
        // Real time, not the bridge's hand-set clock, because the delay really elapses.
        hookAt = Clock::now();
    };
    // Taken before the request is sent, so the difference includes the handling too; it can prove
    // only that the hook did not run early.
    const auto before = Clock::now();
    Response res = s.control("POST", "/quit", "{\"ignored\":true}");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"gain\":100}\n");
    EXPECT_EQ(s.folder.read("quillmere-web-gain.txt"), gainFileText(100));
    EXPECT_EQ(hookRuns, 1);  // serve() runs the io_context until the quit task is done
    EXPECT_GE(hookAt - before, milliseconds(50));
}

TEST(Quit, FailedApplyIsAConflictWithoutQuitting) {
    Service s;
    bool quitRan = false;
    s.b->quitDelay = milliseconds(1);
    s.b->quit = [&] { quitRan = true; };
    // An empty config.txt lacks the include, so the reset to 100 cannot be applied and the service
    // must keep running.
    s.folder.write("config.txt", "");
    Response res = s.control("POST", "/quit");
    EXPECT_EQ(res.status, 409);
    EXPECT_FALSE(quitRan);
    // The include alone, even without a line end, is enough. The same bridge then quits, so the
    // failed attempt has not blocked a later one.
    s.folder.write("config.txt", "Include: quillmere-web-gain.txt");
    EXPECT_EQ(s.control("POST", "/quit").status, 200);
    EXPECT_TRUE(quitRan);
}

}  // namespace
}  // namespace quillmere
