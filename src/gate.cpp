// The request gate: host and origin checks, common headers, preflights, the bearer check
// and the lock around every authenticated request.
#include <boost/asio/use_awaitable.hpp>

#include "bridge.h"
#include "endpoints.h"
#include "exchange.h"

namespace quillmere {

namespace {

constexpr std::string_view acceptedHost = "127.0.0.1:19871";

boost::asio::awaitable<void> refuse(ResponseWriter& w, std::string_view message) {
    w.removeHeader("Content-Length");
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("X-Content-Type-Options", "nosniff");
    co_await w.send(403, std::string(message) + "\n");
}

}  // namespace

bool headerNameEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::string_view Request::header(std::string_view name) const {
    for (const auto& [key, value] : fields)
        if (headerNameEquals(key, name)) return value;
    return {};
}

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
    for (auto& [key, v] : headers_)
        if (headerNameEquals(key, name)) {
            v = value;
            return;
        }
    headers_.emplace_back(name, value);
}

void ResponseWriter::removeHeader(std::string_view name) {
    std::erase_if(headers_, [&](const auto& h) { return headerNameEquals(h.first, name); });
}

JsonObject errorBody(std::string text) { return {{"error", std::move(text)}}; }

boost::asio::awaitable<void> respond(ResponseWriter& w, int status, JsonObject object) {
    w.setHeader("Content-Type", "application/json");
    co_await w.send(status, jsonText(std::move(object)));
}

boost::asio::awaitable<Error> decode(Request& r, std::span<const JsonField> fields) {
    // Only the first bytes are read; whatever follows is left to the server to discard.
    Result<std::string> body;
    if (r.body) body = co_await r.body->read(bodyLimit);
    if (body.error) co_return body.error;
    co_return decodeJson(body.value, fields);
}

boost::asio::awaitable<void> bridge::ServeHTTP(ResponseWriter& w, Request& r) {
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

    if (r.path == "/pair" && r.method == "POST") co_return co_await pairEndpoint(*this, w, r);

    if (!constantTimeEquals(r.header("Authorization"), "Bearer " + token))
        co_return co_await respond(w, 401, errorBody("Pairing required"));

    auto held = co_await mu.lock();
    if (r.path == "/status" && r.method == "GET") co_return co_await statusEndpoint(*this, w);
    if (r.path == "/gain" && r.method == "POST") co_return co_await gainEndpoint(*this, w, r);
    if (r.path == "/quit" && r.method == "POST") co_return co_await quitEndpoint(*this, w);
    co_await respond(w, 404, errorBody("Not found"));
}

}  // namespace quillmere
