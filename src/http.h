// What the request handler sees of HTTP: a parsed request head with a body to read, and a
// writer for exactly one response. The server (http_server.cpp) and tests provide them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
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

// Text whose storage lasts as long as the program: a string literal or a constant.
class StaticText {
public:
    consteval StaticText(const char* text) : text_(text) {}
    std::string_view view() const { return text_; }

private:
    std::string_view text_;
};

// A header value: a view of static text, or a string of its own, so that a value made for one
// response (a number, a copy of a setting) can never dangle.
class HeaderValue {
public:
    consteval HeaderValue(const char* text) : value_(std::string_view(text)) {}
    HeaderValue(std::string text) : value_(std::move(text)) {}
    // A view of text that stays unchanged for longer than any response: a setting of the
    // service, fixed at its start. Viewed rather than copied, as every answer sends it.
    static HeaderValue lasting(std::string_view text) { return HeaderValue(text); }
    std::string_view view() const {
        return std::visit([](const auto& v) { return std::string_view(v); }, value_);
    }

private:
    explicit HeaderValue(std::string_view text) : value_(text) {}
    std::variant<std::string_view, std::string> value_;
};

class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;

    // Sets a header, replacing an earlier value of the same name.
    void setHeader(StaticText name, HeaderValue value);
    void removeHeader(std::string_view name);
    // The headers set so far, in the order first set.
    const std::vector<std::pair<std::string_view, HeaderValue>>& headers() const { return headers_; }

    // Sends the status, the headers set so far and the body, in one piece.
    virtual boost::asio::awaitable<void> send(int status, std::string body) = 0;
    // Whether an answer can still reach the client: false once the connection has been closed
    // or its deadline has passed. A handler that finds it false after a wait (for `mu`) gives up
    // before it changes anything and answers nothing; the server then ends the connection.
    virtual bool open() const { return true; }

private:
    friend class HeldResponse;
    std::vector<std::pair<std::string_view, HeaderValue>> headers_;
};

// What answers a request: reads r and writes one response through w (bridge::ServeHTTP).
using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

// An answer made in memory and sent later through another writer. Handlers that run under a
// lock answer into one, so that the lock is released before a slow reader is written to.
class HeldResponse final : public ResponseWriter {
public:
    // Takes over the headers set on out so far.
    explicit HeldResponse(ResponseWriter& out);
    boost::asio::awaitable<void> send(int status, std::string body) override;
    bool open() const override { return out_.open(); }
    // Whether the handler answered.
    bool made() const { return status_ != 0; }
    // Sends the answer made, with its headers, through out.
    boost::asio::awaitable<void> release();

private:
    ResponseWriter& out_;
    int status_ = 0;
    std::string body_;
};

}  // namespace quillmere
