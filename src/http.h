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

using Fields = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive comparison of ASCII header names.
bool headerNameEquals(std::string_view a, std::string_view b);

class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Reads the body's next bytes, at most limit of them; fewer only at its end. A body that
    // cannot be read whole (cut short, badly framed, too slow) is an error, never a short read.
    virtual boost::asio::awaitable<Result<std::string>> read(std::size_t limit) = 0;
};

struct Request {
    std::string method;
    std::string host;  // Host header, or the authority of an absolute-form target
    std::string path;  // percent-decoded, without the query
    Fields fields;     // as received, in order
    BodyReader* body = nullptr;

    // First value of a header, "" when absent.
    std::string_view header(std::string_view name) const;
};

class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;

    void setHeader(std::string_view name, std::string_view value);
    void removeHeader(std::string_view name);
    const Fields& headers() const { return headers_; }

    // Sends the status, the headers set so far and the body, in one piece.
    virtual boost::asio::awaitable<void> send(int status, std::string body) = 0;

protected:
    Fields headers_;
};

}  // namespace quillmere
