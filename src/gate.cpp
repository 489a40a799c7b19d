#include "gate.h"

#include <boost/asio/use_awaitable.hpp>

#include "endpoints.h"
#include "exchange.h"

namespace quillmere {

const std::string acceptedHost = "127.0.0.1:" + std::to_string(servicePort);

namespace {

boost::asio::awaitable<void> refuse(ResponseWriter& w, std::string_view message) {
    w.removeHeader("Content-Length");
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("X-Content-Type-Options", "nosniff");
    co_await w.send(403, std::string(message) + "\n");
}

// The control endpoints, entered with the lock held.
boost::asio::awaitable<void> route(bridge& b, ResponseWriter& w, Request& r) {
    if (r.path == "/status" && r.method == "GET") co_return co_await statusEndpoint(b, w);
    if (r.path == "/gain" && r.method == "POST") co_return co_await gainEndpoint(b, w, r);
    if (r.path == "/quit" && r.method == "POST") co_return co_await quitEndpoint(b, w);
    co_await respond(w, 404, errorBody("Not found"));
}

}  // namespace

boost::asio::awaitable<void> serveGate(bridge& b, ResponseWriter& w, Request& r) {
    const std::string& allowed = b.allowed;
    if (r.host != acceptedHost) co_return co_await refuse(w, "Invalid host");
    if (!constantTimeEquals(r.header("Origin"), allowed) || allowed.empty())
        co_return co_await refuse(w, "Origin not allowed");

    w.setHeader("Access-Control-Allow-Origin", allowed);
    w.setHeader("Vary", "Origin");
    w.setHeader("Cache-Control", "no-store");
    w.setHeader("X-Content-Type-Options", "nosniff");

    if (r.method == "OPTIONS") {
        w.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        w.setHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
        w.setHeader("Access-Control-Allow-Private-Network", "true");
        co_return co_await w.send(204, {});
    }

    if (r.path == "/pair" && r.method == "POST") co_return co_await pairEndpoint(b, w, r);

    if (!constantTimeEquals(r.header("Authorization"), "Bearer " + b.token))
        co_return co_await respond(w, 401, errorBody("Pairing required"));

    co_await answerLocked(b, w, route, r);
}

}  // namespace quillmere
