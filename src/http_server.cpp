#include "http_server.h"

#include "platform.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <ctime>
#include <unordered_set>

namespace quillmere {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t headerAllowance = 4096;
// Body bytes that the server reads and drops after an answer to keep a connection alive.
constexpr std::uint64_t maxDiscard = 256 * 1024;

std::string plainAnswer(std::string_view status, std::string_view body) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

const std::string answer431 = plainAnswer("431 Request Header Fields Too Large",
                                          "431 Request Header Fields Too Large");
const std::string answer400 = plainAnswer("400 Bad Request", "400 Bad Request");
const std::string answer501 = plainAnswer("501 Not Implemented", "Unsupported transfer encoding");
const std::string answer505 =
    plainAnswer("505 HTTP Version Not Supported", "505 HTTP Version Not Supported");

std::string badRequest(std::string_view reason) {
    return plainAnswer("400 Bad Request", "400 Bad Request: " + std::string(reason));
}

// "Date: Sun, 06 Nov 1994 08:49:37 GMT", made at most once a second.
std::string_view httpDate() {
    thread_local std::time_t cachedAt = -1;
    thread_local char text[64];
    const std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        const std::tm tm = platform::utcTime(now);
        static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                      tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                      tm.tm_sec);
        cachedAt = now;
    }
    return text;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool percentDecode(std::string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        if (i + 2 >= in.size()) return false;
        const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

bool validHost(std::string_view host) {
    for (unsigned char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) !=
                            std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && headerNameEquals(s.substr(0, prefix.size()), prefix);
}

// Splits the request target into host (for absolute form) and decoded path.
// Returns false for a target that is neither origin form nor absolute form.
bool parseTarget(std::string_view target, std::string_view& host, std::string& path) {
    std::string_view rest;
    if (!target.empty() && target[0] == '/') {
        rest = target;
    } else if (startsWithNoCase(target, "http://") || startsWithNoCase(target, "https://")) {
        std::string_view after = target.substr(target.find("//") + 2);
        const std::size_t end = after.find_first_of("/?#");
        std::string_view authority = after.substr(0, end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos)
            authority = authority.substr(at + 1);
        host = authority;
        rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
    } else {
        return false;
    }
    return percentDecode(rest.substr(0, rest.find('?')), path);
}

// Deadlines apply to TCP streams; the in-memory test stream has none.
void setDeadline(beast::tcp_stream& s, Clock::time_point at) { s.expires_at(at); }
void setDeadline(beast::test::stream&, Clock::time_point) {}
void shutdownSend(beast::tcp_stream& s) {
    error_code ec;
    s.socket().shutdown(tcp::socket::shutdown_send, ec);
}
void shutdownSend(beast::test::stream& s) { s.close(); }

using Parser = http::request_parser<http::buffer_body>;

template <class Stream>
struct Exchange {
    Stream& stream;
    beast::flat_buffer& buffer;
    Parser& parser;
    Clock::time_point requestDeadline;
    bool broken = false;       // the connection failed or timed out
    bool wantContinue = false;  // the client waits for "100 Continue" before its body

    // Reads up to limit body bytes; appends them to out when it is given.
    asio::awaitable<std::uint64_t> readBody(std::uint64_t limit, std::string* out) {
        std::uint64_t total = 0;
        if (wantContinue && !parser.is_done()) {
            wantContinue = false;
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            setDeadline(stream, requestDeadline);
            auto [ec, n] = co_await asio::async_write(stream, asio::buffer(cont), asTuple);
            if (ec) broken = true;
        }
        char chunk[4096];
        while (!broken && !parser.is_done() && total < limit) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, limit - total));
            parser.get().body().data = chunk;
            parser.get().body().size = want;
            setDeadline(stream, requestDeadline);
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, asTuple);
            if (ec == http::error::need_buffer) ec = {};
            const std::size_t got = want - parser.get().body().size;
            if (out) out->append(chunk, got);
            total += got;
            if (ec) broken = true;
        }
        co_return total;
    }
};

template <class Stream>
class ParserBody final : public BodyReader {
public:
    explicit ParserBody(Exchange<Stream>& ex) : ex_(ex) {}
    asio::awaitable<Result<std::string>> read(std::size_t limit) override {
        Result<std::string> out;
        co_await ex_.readBody(limit, &out.value);
        if (ex_.broken) out.error = Error("request body could not be read");
        co_return out;
    }

private:
    Exchange<Stream>& ex_;
};

template <class Stream>
class StreamWriter final : public ResponseWriter {
public:
    StreamWriter(Exchange<Stream>& ex, unsigned version, bool keepAlive, bool head,
                 Clock::time_point deadline)
        : ex_(ex), version_(version), keepAlive_(keepAlive), head_(head), deadline_(deadline) {}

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
        std::string out = version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        out += std::to_string(status);
        out += ' ';
        out += http::obsolete_reason(static_cast<http::status>(status));
        out += "\r\n";
        for (const auto& [name, value] : headers_) {
            out += name;
            out += ": ";
            out += value;
            out += "\r\n";
        }
        out += "Date: ";
        out += httpDate();
        out += "\r\n";
        if (status >= 200 && status != 204 && status != 304) {
            out += "Content-Length: ";
            out += std::to_string(body.size());
            out += "\r\n";
        }
        if (!keepAlive_ && version_ == 11) out += "Connection: close\r\n";
        if (keepAlive_ && version_ == 10) out += "Connection: keep-alive\r\n";
        out += "\r\n";
        if (!head_ && status != 204 && status != 304) out += body;
        setDeadline(ex_.stream, deadline_);
        auto [ec, n] = co_await asio::async_write(ex_.stream, asio::buffer(out), asTuple);
        if (ec) ex_.broken = true;
    }

    bool sent() const { return sent_; }
    bool keepAlive() const { return keepAlive_; }

private:
    Exchange<Stream>& ex_;
    unsigned version_;
    bool keepAlive_;
    bool head_;
    Clock::time_point deadline_;
    bool sent_ = false;
};

template <class Stream>
asio::awaitable<void> writeRaw(Stream& stream, std::string_view bytes) {
    co_await asio::async_write(stream, asio::buffer(bytes), asTuple);
}

// Serves the requests of one connection until it closes, fails or times out.
template <class Stream>
asio::awaitable<void> serveConnection(Stream& stream, const HttpLimits& limits,
                                      const Handler& handler) {
    const std::size_t headLimit = limits.headerBytes + headerAllowance;
    beast::flat_buffer buffer(headLimit + 4096);
    for (bool first = true;; first = false) {
        if (!first && buffer.size() == 0) {
            // Idle: wait for the first bytes of the next request in a small buffer.
            buffer.shrink_to_fit();
            setDeadline(stream, Clock::now() + limits.idle);
            auto [ec, n] = co_await stream.async_read_some(buffer.prepare(1024), asTuple);
            if (ec) co_return;
            buffer.commit(n);
        }
        const auto start = Clock::now();
        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(headLimit));
        parser.body_limit(boost::none);
        setDeadline(stream, start + limits.head);
        auto [readError, used] = co_await http::async_read_header(stream, buffer, parser, asTuple);
        if (readError) {
            if (readError == http::error::header_limit || readError == http::error::buffer_overflow) {
                co_await writeRaw(stream, answer431);
                shutdownSend(stream);
                asio::steady_timer linger(co_await asio::this_coro::executor,
                                          limits.lingerAfter431);
                co_await linger.async_wait(asTuple);
            } else if (readError == http::error::end_of_stream ||
                       readError == http::error::partial_message ||
                       readError == beast::error::timeout ||
                       readError.category() != make_error_code(http::error::bad_target).category()) {
                // Closed, reset or too slow: no answer.
            } else {
                co_await writeRaw(stream, answer400);
            }
            co_return;
        }
        const auto headDone = Clock::now();
        auto& head = parser.get();

        if (head.version() != 10 && head.version() != 11) co_return co_await writeRaw(stream, answer505);

        Request request;
        request.method = head.method_string();
        std::size_t hosts = 0;
        for (const auto& field : head) {
            request.fields.emplace_back(field.name_string(), field.value());
            if (headerNameEquals(field.name_string(), "Host")) ++hosts;
        }
        if (hosts == 0 && head.version() == 11)
            co_return co_await writeRaw(stream, badRequest("missing required Host header"));
        if (hosts > 1) co_return co_await writeRaw(stream, badRequest("too many Host headers"));
        request.host = request.header("Host");
        if (!validHost(request.host))
            co_return co_await writeRaw(stream, badRequest("malformed Host header"));
        if (auto te = request.header("Transfer-Encoding"); !te.empty() || head.count("Transfer-Encoding")) {
            if (!headerNameEquals(te, "chunked") || head.count("Transfer-Encoding") > 1)
                co_return co_await writeRaw(stream, answer501);
        }

        const std::string_view target = head.target();
        const bool serverWide = target == "*";
        if (serverWide ? request.method != "OPTIONS"
                       : !parseTarget(target, request.host, request.path))
            co_return co_await writeRaw(stream, answer400);

        Exchange<Stream> exchange{stream, buffer, parser, start + limits.request};
        exchange.wantContinue =
            head.version() == 11 && headerNameEquals(request.header("Expect"), "100-continue");
        ParserBody<Stream> body(exchange);
        request.body = &body;
        StreamWriter<Stream> writer(exchange, head.version(), parser.keep_alive(),
                                    request.method == "HEAD", headDone + limits.write);
        if (serverWide) {
            co_await writer.send(200, {});  // an empty body: "Content-Length: 0"
        } else {
            co_await handler(writer, request);
            if (!writer.sent()) co_await writer.send(200, {});
        }
        if (exchange.broken || !writer.keepAlive()) co_return;
        if (!parser.is_done()) {
            co_await exchange.readBody(maxDiscard, nullptr);
            if (exchange.broken || !parser.is_done()) co_return;
        }
    }
}

bool connectionOnlyError(const error_code& ec) {
    // Windows' overlapped accept reports a connection lost before it was accepted with raw
    // Win32 codes (ERROR_UNEXP_NET_ERR 59, ERROR_NETNAME_DELETED 64, ERROR_CONNECTION_INVALID
    // 1229, ERROR_CONNECTION_ABORTED 1236). As errno values none of them comes from accept
    // except ENONET (64), which is connection-only there too.
    if (ec.category() == asio::error::get_system_category()) {
        switch (ec.value()) {
            case 59: case 64: case 1229: case 1236: return true;
            default: break;
        }
    }
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::not_connected || ec == asio::error::timed_out ||
           ec == std::errc::protocol_error || ec == asio::error::network_down ||
           ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
           ec == std::errc::operation_not_supported;
}

}  // namespace

struct HttpServer::State {
    asio::io_context& io;
    std::unique_ptr<tcp::acceptor> acceptor;
    HttpLimits limits;
    Handler handler;
    std::unordered_set<beast::tcp_stream*> connections;
    bool closed = false;
};

namespace {

asio::awaitable<void> connectionTask(std::shared_ptr<HttpServer::State> state, tcp::socket socket) {
    if (state->closed) co_return;  // accepted just before the server closed: dropped
    beast::tcp_stream stream(std::move(socket));
    state->connections.insert(&stream);
    co_await serveConnection(stream, state->limits, state->handler);
    state->connections.erase(&stream);
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<HttpServer::State> state) {
    std::chrono::milliseconds pause{0};
    for (;;) {
        auto [ec, socket] = co_await state->acceptor->async_accept(asTuple);
        if (!ec && state->closed) break;
        if (!ec) {
            pause = std::chrono::milliseconds{0};
            asio::co_spawn(state->io, connectionTask(state, std::move(socket)), asio::detached);
            continue;
        }
        if (state->closed || !state->acceptor->is_open() || ec == asio::error::operation_aborted ||
            ec == asio::error::bad_descriptor)
            break;
        if (connectionOnlyError(ec)) continue;  // only that one connection is lost
        // Out of descriptors or buffers, or unknown: wait and try again.
        pause = pause.count() == 0 ? std::chrono::milliseconds{5}
                                   : std::min(pause * 2, std::chrono::milliseconds{1000});
        asio::steady_timer timer(state->io, pause);
        co_await timer.async_wait(asTuple);
    }
    state->io.stop();  // serving has ended
}

}  // namespace

Result<std::unique_ptr<tcp::acceptor>> openListener(asio::io_context& io,
                                                    const tcp::endpoint& endpoint) {
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) {
        if (Error err = platform::prepareListener(acceptor->native_handle()))
            return {nullptr, err};
    }
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return {nullptr, Error(ec.message())};
    return {std::move(acceptor), {}};
}

HttpServer::HttpServer(asio::io_context& io, std::unique_ptr<tcp::acceptor> acceptor,
                       HttpLimits limits, Handler handler)
    : state_(std::make_shared<State>(State{io, std::move(acceptor), limits, std::move(handler), {}, false})) {}

HttpServer::~HttpServer() = default;

void HttpServer::start() { asio::co_spawn(state_->io, acceptLoop(state_), asio::detached); }

void HttpServer::serve() {
    start();
    state_->io.run();
}

void HttpServer::close() {
    asio::post(state_->io, [state = state_] {
        if (state->closed) return;
        state->closed = true;
        error_code ec;
        state->acceptor->close(ec);
        for (beast::tcp_stream* stream : state->connections) stream->socket().close(ec);
        // The accept loop, woken by the closed acceptor, stops the io_context after every
        // completion queued before it has run, so no accepted socket is left open.
    });
}

std::string serveBytesForTesting(std::string_view input, const Handler& handler) {
    asio::io_context io;
    beast::test::stream server(io), client(io);
    server.connect(client);
    server.append(input);
    server.close_remote();  // the server reads the end of input after these bytes
    HttpLimits limits;
    limits.lingerAfter431 = std::chrono::milliseconds{0};
    asio::co_spawn(io, serveConnection(server, limits, handler), asio::detached);
    io.run();
    return std::string(client.str());
}

}  // namespace quillmere
