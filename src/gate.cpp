#include "gate.h"

#include <boost/asio/use_awaitable.hpp>

#include "endpoints.h"
#include "exchange.h"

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

}  // namespace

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

    if (r.path == "/health" && r.method == "GET") return healthRequest(b, w, r);
    return answerLocked(b, w, controlEndpoint, r, nullptr);
}

}  // namespace quillmere
