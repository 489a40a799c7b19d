// What the request handler sees of HTTP: a parsed request head with a body to read, and a
// writer for exactly one response. The server (http_server.cpp) and tests provide them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace quillmere {

// Header fields that own their text (tests and records), and views of fields whose text
// lives elsewhere for the whole request: in the parser, in literals or in the bridge.
using Fields = std::vector<std::pair<std::string, std::string>>;
using FieldViews = std::vector<std::pair<std::string_view, std::string_view>>;

// Case-insensitive comparison of ASCII header names.
bool headerNameEquals(std::string_view a, std::string_view b);

class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Reads the body's next bytes, at most limit of them; fewer only at its end. A body that
    // cannot be read whole (cut short, badly framed, too slow) is an error, never a short read.
    virtual boost::asio::awaitable<Result<std::string>> read(std::size_t limit) = 0;
};

// Views into the server's parser: valid until the handler returns.
struct Request {
    std::string_view method;
    std::string_view host;  // Host header, or the authority of an absolute-form target
    std::string path;       // percent-decoded, without the query
    FieldViews fields;      // as received, in order
    BodyReader* body = nullptr;

    // First value of a header, "" when absent.
    std::string_view header(std::string_view name) const;
};

class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;

    // Names and values are not copied: they must outlive the response (literals, or fields
    // of the bridge, which lives as long as the process).
    void setHeader(std::string_view name, std::string_view value);
    void removeHeader(std::string_view name);

    // Sends the status, the headers set so far and the body, in one piece.
    virtual boost::asio::awaitable<void> send(int status, std::string body) = 0;

protected:
    FieldViews headers_;
};

}  // namespace quillmere
