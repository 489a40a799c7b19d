#include "gate.h"

#include <boost/asio/use_awaitable.hpp>

#include "endpoints.h"
#include "exchange.h"
#include "sound_worker.h"

namespace quillmere {

const std::string acceptedHost = "127.0.0.1:" + std::to_string(servicePort);

namespace {

// Like every step below that only picks an answer, refuse is a plain function that hands back
// the answer's awaitable rather than a coroutine of its own: one coroutine frame less for each
// request that passes through it.
boost::asio::awaitable<void> refuse(ResponseWriter& w, std::string_view body) {
    w.removeHeader("Content-Length");
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("X-Content-Type-Options", "nosniff");
    return w.send(403, std::string(body));
}

// Whether an Authorization value is "Bearer " and the token, without building that text: the
// token's part is compared in constant time.
bool bearerMatches(std::string_view authorization, std::string_view token) {
    constexpr std::string_view scheme = "Bearer ";
    return authorization.size() == scheme.size() + token.size() && authorization.starts_with(scheme) &&
           constantTimeEquals(authorization.substr(scheme.size()), token);
}

// The control endpoints, entered with the lock held; check is GET /health's, made before.
boost::asio::awaitable<void> route(bridge& b, ResponseWriter& w, Request& r, const std::optional<SoundCheck>* check) {
    // "연결 해제" may have drawn a new token while this request waited for the lock.
    if (!bearerMatches(r.header("Authorization"), b.token))
        return respond(w, 401, errorBody("Pairing required"));
    if (r.path == "/status" && r.method == "GET") return statusEndpoint(b, w);
    if (r.path == "/health" && r.method == "GET" && check) return healthEndpoint(b, w, *check);
    if (r.path == "/gain" && r.method == "POST") return gainEndpoint(b, w, r);
    if (r.path == "/quit" && r.method == "POST") return quitEndpoint(b, w);
    return respond(w, 404, errorBody("Not found"));
}

// GET /health waits for a check begun after it, on the sound worker, before it takes the lock:
// a check may take long, and meanwhile other requests, the menu and the end go on. Then it is
// answered under the lock as the others are.
boost::asio::awaitable<void> health(bridge& b, ResponseWriter& w, Request& r) {
    std::optional<SoundCheck> check;
    if (b.sound && !b.ending) check = co_await b.sound->fresh();
    co_await answerLocked(b, w, route, r, &check);
}

}  // namespace

boost::asio::awaitable<void> respondEnding(ResponseWriter& w) {
    return respond(w, 503, errorBody(std::string(endingText)));
}

boost::asio::awaitable<void> bridge::ServeHTTP(ResponseWriter& w, Request& r) {
    bridge& b = *this;
    const std::string& allowed = b.allowed;
    if (r.host != acceptedHost) return refuse(w, "Invalid host\n");
    if (!constantTimeEquals(r.header("Origin"), allowed) || allowed.empty())
        return refuse(w, "Origin not allowed\n");

    w.setHeader("Access-Control-Allow-Origin", HeaderValue::lasting(allowed));
    w.setHeader("Vary", "Origin");
    w.setHeader("Cache-Control", "no-store");
    w.setHeader("X-Content-Type-Options", "nosniff");

    if (r.method == "OPTIONS") {
        w.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        w.setHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
        w.setHeader("Access-Control-Allow-Private-Network", "true");
        return w.send(204, {});
    }

    if (r.path == "/pair" && r.method == "POST") return pairEndpoint(b, w, r);

    if (!bearerMatches(r.header("Authorization"), b.token))
        return respond(w, 401, errorBody("Pairing required"));

    if (r.path == "/health" && r.method == "GET") return health(b, w, r);
    return answerLocked(b, w, route, r, nullptr);
}

}  // namespace quillmere
