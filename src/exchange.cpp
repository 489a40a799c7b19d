#include "exchange.h"

namespace quillmere {

JsonObject errorBody(JsonValue text) { return {{"error", std::move(text)}}; }

boost::asio::awaitable<void> respond(ResponseWriter& w, int status, JsonObject object) {
    w.setHeader("Content-Type", "application/json");
    return w.send(status, jsonText(std::move(object)));
}

boost::asio::awaitable<Error> decode(Request& r, std::span<const JsonField> fields) {
    // Only the first bytes are read; whatever follows is left to the server to discard.
    if (!r.body) co_return decodeJson("", fields);
    Result<std::string> body = co_await r.body->read(bodyLimit);
    if (body.failed()) co_return body.error();
    co_return decodeJson(*body, fields);
}

}  // namespace quillmere
