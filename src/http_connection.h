// The connection loop of the HTTP server, for any stream: read a head, let the server's own
// rules or the handler answer, write, and repeat while the connection may stay open. Internal
// to the server; http_server.cpp instantiates it for TCP, and tests for an in-memory stream.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "http.h"
#include "http_head.h"
#include "http_limits.h"

namespace quillmere::connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

inline constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// Deadlines, writes that need no wait and the half-close after a 431, per kind of stream.
// A connection has one deadline at a time, the one of what it waits for: the head, the body,
// its answer or the next request. Once it has passed, the connection is closed, whatever it
// was doing; `open` tells whether it still is, and its deadline still ahead.
template <class Stream>
struct StreamOps;

// Writes all of bytes. What the stream takes at once is written without a round through the
// event loop (an answer usually fits its socket's buffer); only the rest waits.
template <class Stream>
asio::awaitable<error_code> writeAll(Stream& stream, std::string_view bytes) {
    const std::size_t done = StreamOps<Stream>::writeNow(stream, bytes);
    if (done == bytes.size()) co_return error_code{};
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.substr(done)), asTuple);
    co_return ec;
}

// "Date: Sun, 06 Nov 1994 08:49:37 GMT", made at most once a second.
std::string_view httpDate();

using Parser = http::request_parser<http::buffer_body>;

// Reads a request head into parser. The head is gathered in the buffer until its end (the
// first empty line) has arrived, and only then parsed, in one piece. Beast checks its header
// limit only against the bytes of one put(), and fields that it parses as they come are gone
// from the buffer: fed piece by piece, a head of small fields could grow without bound. Here
// a head that has not ended within headLimit bytes is refused whatever it holds and however it
// arrives, and whatever the time its bytes take, it must be complete by deadline.
template <class Stream>
asio::awaitable<error_code> readHead(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                     std::size_t headLimit, Clock::time_point deadline) {
    static constexpr std::string_view headEnd = "\r\n\r\n";
    std::size_t skipped = 0;  // empty lines before the request line (RFC 9112 section 2.2)
    std::size_t searched = 0;  // bytes already searched for the end of the head
    StreamOps<Stream>::setDeadline(stream, deadline);
    for (;;) {
        std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
        while (searched == 0 && text.starts_with("\r\n")) {
            buffer.consume(2);
            skipped += 2;
            text.remove_prefix(2);
        }
        const std::size_t end = text.find(headEnd, searched < 3 ? 0 : searched - 3);
        if (end != std::string_view::npos && skipped + end + headEnd.size() <= headLimit) {
            parser.header_limit(static_cast<std::uint32_t>(headLimit));
            error_code ec;
            buffer.consume(parser.put(asio::buffer(text.data(), end + headEnd.size()), ec));
            co_return ec;
        }
        if (skipped + text.size() >= headLimit) co_return http::error::header_limit;
        // A lone CR may begin an empty line still to be skipped: searched from the start again.
        searched = text == "\r" ? 0 : text.size();
        if (Clock::now() >= deadline) co_return beast::error::timeout;
        const std::size_t room = std::min<std::size_t>(buffer.max_size() - buffer.size(), readChunk);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(room), asTuple);
        buffer.commit(n);
        if (ec == asio::error::eof)
            co_return skipped + buffer.size() ? http::error::partial_message : http::error::end_of_stream;
        if (ec) co_return ec;
    }
}

// One request's body and answer on the connection.
template <class Stream>
struct Exchange {
    Stream& stream;
    beast::flat_buffer& buffer;
    Parser& parser;
    Clock::time_point requestDeadline;
    Clock::time_point writeDeadline;  // the answer's, in force whenever no body is read
    bool broken = false;        // the connection failed or timed out
    bool wantContinue = false;  // the client waits for "100 Continue" before its body

    // Reads up to limit body bytes; appends them to out when it is given.
    asio::awaitable<std::uint64_t> readBody(std::uint64_t limit, std::string* out) {
        std::uint64_t total = 0;
        StreamOps<Stream>::setDeadline(stream, requestDeadline);
        if (wantContinue && !parser.is_done()) {
            wantContinue = false;
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            const error_code ec = co_await writeAll(stream, cont);
            if (ec) broken = true;
        }
        char chunk[readChunk];
        while (!broken && !parser.is_done() && total < limit) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, limit - total));
            parser.get().body().data = chunk;
            parser.get().body().size = want;
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, asTuple);
            if (ec == http::error::need_buffer) ec = {};
            const std::size_t got = want - parser.get().body().size;
            if (out) out->append(chunk, got);
            total += got;
            if (ec) broken = true;
        }
        StreamOps<Stream>::setDeadline(stream, writeDeadline);
        co_return total;
    }
};

template <class Stream>
class ParserBody final : public BodyReader {
public:
    explicit ParserBody(Exchange<Stream>& ex) : ex_(ex) {}
    asio::awaitable<Result<std::string>> read(std::size_t limit) override {
        std::string out;
        co_await ex_.readBody(limit, &out);
        if (ex_.broken) co_return Error("request body could not be read");
        co_return out;
    }

private:
    Exchange<Stream>& ex_;
};

// Body bytes that the server reads and drops after an answer to keep a connection alive:
// a few times the largest body a handler reads, so a page's ordinary requests never cost
// their connection, while a client that declares more is cut off instead of being read.
inline constexpr std::uint64_t maxDiscard = 256 * 1024;

template <class Stream>
class StreamWriter final : public ResponseWriter {
public:
    StreamWriter(Exchange<Stream>& ex, unsigned version, bool keepAlive, bool head)
        : ex_(ex), version_(version), keepAlive_(keepAlive), head_(head) {}

    asio::awaitable<void> send(int status, std::string body) override {
        if (sent_) co_return;
        sent_ = true;
        // A body left mostly unread is not worth draining: close after this answer.
        if (!ex_.parser.is_done()) {
            const auto remaining = ex_.parser.content_length_remaining();
            // A client still waiting for "100 Continue" never sends it: close as well.
            if (ex_.broken || ex_.wantContinue || !remaining || *remaining > maxDiscard)
                keepAlive_ = false;
        }
        const std::string out = answerText(status, body);
        const error_code ec = co_await writeAll(ex_.stream, out);
        if (ec) ex_.broken = true;
    }

    bool open() const override { return !ex_.broken && StreamOps<Stream>::open(ex_.stream); }
    bool sent() const { return sent_; }
    bool keepAlive() const { return keepAlive_; }

private:
    // The status line, the headers and the body, built in one string of the right size: every
    // piece is copied to its place, with no check of the room left per piece.
    std::string answerText(int status, std::string_view body) const {
        using namespace std::string_view_literals;
        const bool withBody = status >= 200 && status != 204 && status != 304;
        char length[24];
        const std::string_view lengthText(length, std::to_chars(length, length + sizeof length, body.size()).ptr);
        char code[8];
        const std::string_view codeText(code, std::to_chars(code, code + sizeof code, status).ptr);
        const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
        const std::string_view date = httpDate();
        // The status line, the date, the length and the connection fields take less than 160 bytes.
        std::size_t size = 160 + reason.size() + date.size() + body.size();
        for (const auto& [name, value] : headers()) size += name.size() + value.view().size() + 4;
        std::string out(size, '\0');
        char* at = out.data();
        const auto put = [&at](std::string_view piece) {
            std::memcpy(at, piece.data(), piece.size());
            at += piece.size();
        };
        put(version_ == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv);
        put(codeText);
        put(" "sv);
        put(reason);
        put("\r\n"sv);
        for (const auto& [name, value] : headers()) {
            put(name);
            put(": "sv);
            put(value.view());
            put("\r\n"sv);
        }
        put("Date: "sv);
        put(date);
        put("\r\n"sv);
        if (withBody) {
            put("Content-Length: "sv);
            put(lengthText);
            put("\r\n"sv);
        }
        if (!keepAlive_ && version_ == 11) put("Connection: close\r\n"sv);
        if (keepAlive_ && version_ == 10) put("Connection: keep-alive\r\n"sv);
        put("\r\n"sv);
        if (!head_ && status != 204 && status != 304) put(body);
        out.resize(static_cast<std::size_t>(at - out.data()));
        return out;
    }

    Exchange<Stream>& ex_;
    unsigned version_;
    bool keepAlive_;
    bool head_;
    bool sent_ = false;
};

template <class Stream>
asio::awaitable<void> writeRaw(Stream& stream, std::string_view bytes) {
    co_await writeAll(stream, bytes);
}

// The answer to a head that could not be read: 431 for one too large (then the send side is
// shut and the connection lingers a moment so the client reads it), 400 for one malformed,
// nothing for one cut short, too slow or failed.
template <class Stream>
asio::awaitable<void> answerReadError(Stream& stream, error_code ec, const HttpLimits& limits) {
    if (ec == http::error::header_limit) {
        co_await writeRaw(stream, answer431);
        StreamOps<Stream>::shutdownSend(stream);
        asio::steady_timer linger(co_await asio::this_coro::executor, limits.lingerAfter431);
        co_await linger.async_wait(asTuple);
    } else if (ec.category() == make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await writeRaw(stream, answer400);
    }
}

// Between requests: waits for the first bytes of the next one in a small buffer, unless they
// came with the last. False when none come within the idle time-out.
template <class Stream>
asio::awaitable<bool> awaitNextRequest(Stream& stream, beast::flat_buffer& buffer,
                                       const HttpLimits& limits) {
    static constexpr std::size_t firstRead = 1024;
    if (buffer.size() > 0) co_return true;
    // A buffer grown for a larger head is given back; one of the small size is kept, rather
    // than freed and made again for every request.
    if (buffer.capacity() > firstRead) buffer.shrink_to_fit();
    StreamOps<Stream>::setDeadline(stream, Clock::now() + limits.idle);
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(firstRead), asTuple);
    buffer.commit(n);
    co_return !ec;
}

// Answers one request whose head has been read, through the server's own rules or the
// handler, and drains what the handler left of its body. True when the connection may carry
// another request.
template <class Stream>
asio::awaitable<bool> answerRequest(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                    const HttpLimits& limits, const Handler& handler,
                                    Clock::time_point start) {
    // From here until the answer is out, the write deadline holds (the body's while it is read):
    // time spent waiting for the handler counts against it.
    const Clock::time_point writeDeadline = Clock::now() + limits.write;
    StreamOps<Stream>::setDeadline(stream, writeDeadline);
    HeadVerdict verdict = checkHead(parser.get());
    if (!verdict.answer.empty()) {
        co_await writeRaw(stream, verdict.answer);
        co_return false;
    }
    Request& request = verdict.request;
    const unsigned version = parser.get().version();
    Exchange<Stream> exchange{stream, buffer, parser, start + limits.request, writeDeadline};
    exchange.wantContinue = version == 11 && headerNameEquals(request.header("Expect"), "100-continue");
    ParserBody<Stream> body(exchange);
    request.body = &body;
    StreamWriter<Stream> writer(exchange, version, parser.keep_alive(), request.method == "HEAD");
    if (verdict.serverWide) {
        co_await writer.send(200, {});  // an empty body: "Content-Length: 0"
    } else {
        co_await handler(writer, request);
        // A handler that found its connection cut gave up without an answer: it ends here.
        if (!writer.sent() && !writer.open()) co_return false;
        if (!writer.sent()) co_await writer.send(200, {});
    }
    if (exchange.broken || !writer.keepAlive()) co_return false;
    if (!parser.is_done()) co_await exchange.readBody(maxDiscard, nullptr);
    co_return !exchange.broken && parser.is_done();
}

// Serves the requests of one connection until it closes, fails or times out:
// read a head, answer it, and again while the connection may stay open.
template <class Stream>
asio::awaitable<void> serveConnection(Stream& stream, const HttpLimits& limits,
                                      const Handler& handler) {
    // One read's worth beyond the head: the buffer never grows past it.
    beast::flat_buffer buffer(limits.headBytes() + readChunk);
    for (bool first = true;; first = false) {
        // (Results go into locals: GCC 12 miscompiles co_await inside conditions.)
        if (!first) {
            const bool next = co_await awaitNextRequest(stream, buffer, limits);
            if (!next) co_return;
        }
        const auto start = Clock::now();
        Parser parser;
        parser.body_limit(boost::none);
        const error_code readError =
            co_await readHead(stream, buffer, parser, limits.headBytes(), start + limits.head);
        if (readError) co_return co_await answerReadError(stream, readError, limits);
        const bool again = co_await answerRequest(stream, buffer, parser, limits, handler, start);
        if (!again) co_return;
    }
}

}  // namespace quillmere::connection
