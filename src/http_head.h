// What the HTTP server decides about a parsed request head by itself, before any handler sees
// it: the fixed answers for heads it refuses, and the request it hands on otherwise. Knows no
// sockets, so every rule is tested directly.
#pragma once

#include <boost/beast/http/message.hpp>
#include <string_view>

#include "http.h"

namespace quillmere {

using RequestHead = boost::beast::http::request_header<>;

// The server's own complete answers. Each closes the connection.
extern const std::string_view answer400;
extern const std::string_view answer431;

struct HeadVerdict {
    std::string_view answer;  // the server's own answer; empty when the request is served
    bool serverWide = false;  // OPTIONS *: the server answers it, no handler does
    Request request;          // what the handler sees, when answer is empty
};

// Checks the Host header, the framing and the target form of a parsed head.
// The request's views point into head and stay valid as long as it does.
HeadVerdict checkHead(const RequestHead& head);

}  // namespace quillmere
