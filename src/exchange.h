// How the endpoints speak JSON: respond writes an answer, decode reads a request body.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <span>

#include "error.h"
#include "http.h"
#include "json.h"

namespace quillmere {

inline constexpr std::size_t bodyLimit = 2048;

// Sends status and object as JSON text, Content-Type application/json, in one write.
boost::asio::awaitable<void> respond(ResponseWriter& w, int status, JsonObject object);

// Reads at most the body's first bodyLimit bytes and decodes them strictly into the fields.
boost::asio::awaitable<Error> decode(Request& r, std::span<const JsonField> fields);

// The error body {"error": text}.
JsonObject errorBody(JsonValue text);

}  // namespace quillmere
