#include "endpoints.h"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exchange.h"
#include "sound_check.h"
#include "sound_worker.h"

namespace quillmere {

namespace asio = boost::asio;

// Answers are built outside the coroutines: GCC 12 cannot take braced lists of string
// literals inside them.
namespace {

JsonObject pairAnswer(const bridge& b) {
    return {{"configured", b.configured()}, {"gain", b.gain}, {"token", b.token}};
}

JsonObject statusAnswer(const bridge& b, bool configured) {
    return {{"configured", configured},
            {"gain", b.gain},
            {"scope", "Equalizer APO output devices"},
            {"version", "1.0"}};
}

JsonObject gainAnswer(const bridge& b) { return {{"configured", true}, {"gain", b.gain}}; }

JsonObject quitAnswer() { return {{"gain", unityGain}}; }

}  // namespace

namespace {

// The locked part of a pairing attempt: the window, the limit, the count and the comparison.
boost::asio::awaitable<void> pairAttempt(bridge& b, ResponseWriter& w, std::string_view code) {
    const auto now = b.now();
    if (now - b.window > pairingWindow) {
        b.attempts = 0;
        b.window = now;
    }
    if (b.attempts >= attemptsPerWindow)
        co_return co_await respond(w, 429, errorBody("Wait one minute before retrying"));
    ++b.attempts;
    if (!constantTimeEquals(code, b.code))
        co_return co_await respond(w, 401, errorBody("Incorrect code"));
    b.paired = true;
    b.keepToken();
    if (b.changed) b.changed();
    co_await respond(w, 200, pairAnswer(b));
}

}  // namespace

boost::asio::awaitable<void> pairEndpoint(bridge& b, ResponseWriter& w, Request& r) {
    std::string code;
    const std::array fields{JsonField{"code", &code}};
    // GCC 12 miscompiles co_await inside conditions: results go into locals first.
    const Error invalid = co_await decode(r, fields);
    if (invalid) co_return co_await respond(w, 400, errorBody("Invalid code"));

    co_await answerLocked(b, w, pairAttempt, code);
}

boost::asio::awaitable<void> statusEndpoint(bridge& b, ResponseWriter& w) {
    // The read the answer makes anyway tells whether the hook is still there.
    const bool configured = b.configured();
    b.noteOwnFiles(configured, b.gainWriteFailed);
    return respond(w, 200, statusAnswer(b, configured));
}

boost::asio::awaitable<void> healthEndpoint(bridge&, ResponseWriter& w, const std::optional<SoundCheck>& check) {
    if (!check) return respond(w, 503, errorBody(std::string(checkLateText)));
    return respond(w, 200, healthAnswer(*check));
}

boost::asio::awaitable<void> gainEndpoint(bridge& b, ResponseWriter& w, Request& r) {
    std::int64_t gain = 0;
    const std::array fields{JsonField{"gain", &gain}};
    const Error invalid = co_await decode(r, fields);
    if (invalid || !gainInRange(gain))
        co_return co_await respond(w, 400, errorBody("Use 100 to 200"));
    // The end may have come while the body was read, made without `mu` (endServiceAndWait).
    if (b.ending) co_return co_await respondEnding(w);
    const Error failed = b.apply(gain);
    if (failed) co_return co_await respond(w, 409, errorBody(failed.text()));
    co_await respond(w, 200, gainAnswer(b));
}

namespace {

asio::awaitable<void> quitTask(std::function<void()> hook, std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    if (hook) hook();
}

}  // namespace

boost::asio::awaitable<void> quitEndpoint(bridge& b, ResponseWriter& w) {
    const Error failed = b.apply(unityGain);
    if (failed) co_return co_await respond(w, 409, errorBody(failed.text()));
    co_await respond(w, 200, quitAnswer());
    if (b.quit)
        asio::co_spawn(co_await asio::this_coro::executor, quitTask(b.quit, b.quitDelay),
                       asio::detached);
}

bool bearerMatches(std::string_view authorization, std::string_view token) {
    constexpr std::string_view scheme = "Bearer ";
    return authorization.size() == scheme.size() + token.size() && authorization.starts_with(scheme) &&
           constantTimeEquals(authorization.substr(scheme.size()), token);
}

// Like every step that only picks an answer, controlEndpoint and respondEnding are plain
// functions that hand back the answer's awaitable: one coroutine frame less per request.
boost::asio::awaitable<void> controlEndpoint(bridge& b, ResponseWriter& w, Request& r,
                                             const std::optional<SoundCheck>* check) {
    // "연결 해제" may have drawn a new token while this request waited for the lock.
    if (!bearerMatches(r.header("Authorization"), b.token))
        return respond(w, 401, errorBody("Pairing required"));
    if (r.path == "/status" && r.method == "GET") return statusEndpoint(b, w);
    if (r.path == "/health" && r.method == "GET" && check) return healthEndpoint(b, w, *check);
    if (r.path == "/gain" && r.method == "POST") return gainEndpoint(b, w, r);
    if (r.path == "/quit" && r.method == "POST") return quitEndpoint(b, w);
    return respond(w, 404, errorBody("Not found"));
}

boost::asio::awaitable<void> healthRequest(bridge& b, ResponseWriter& w, Request& r) {
    std::optional<SoundCheck> check;
    if (b.sound && !b.ending) check = co_await b.sound->fresh();
    co_await answerLocked(b, w, controlEndpoint, r, &check);
}

boost::asio::awaitable<void> respondEnding(ResponseWriter& w) {
    return respond(w, 503, errorBody(std::string(endingText)));
}

}  // namespace quillmere
