#include "http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <ctime>
#include <unordered_set>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "http_connection.h"
#include "platform.h"

namespace quillmere {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using connection::asTuple;

std::string_view connection::httpDate() {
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

struct HttpServer::State {
    asio::io_context& io;
    std::unique_ptr<tcp::acceptor> acceptor;
    HttpLimits limits;
    Handler handler;
    std::unordered_set<beast::tcp_stream*> connections;
    bool closed = false;
    std::size_t crowd = 0;  // the most connections open at once since the last crowd left
};

namespace {

// After this many connections at once, the memory they freed is given back when the last
// one closes: glibc's heap keeps it otherwise. Not after each ordinary request, because each
// trim walks the whole heap.
constexpr std::size_t crowdToTrim = 64;

void releaseFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

asio::awaitable<void> connectionTask(std::shared_ptr<HttpServer::State> state, tcp::socket socket) {
    if (state->closed) co_return;  // accepted just before the server closed: dropped
    beast::tcp_stream stream(std::move(socket));
    state->connections.insert(&stream);
    state->crowd = std::max(state->crowd, state->connections.size());
    co_await connection::serveConnection(stream, state->limits, state->handler);
    state->connections.erase(&stream);
    error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
    if (state->connections.empty() && state->crowd >= crowdToTrim) {
        state->crowd = 0;
        releaseFreedMemory();
    }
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
        if (ec.category() == asio::error::get_system_category() &&
            platform::acceptErrorConcernsOneConnection(ec.value()))
            continue;  // only that one connection is lost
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
            return err;
    }
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error(ec.message());
    return acceptor;
}

HttpServer::HttpServer(asio::io_context& io, std::unique_ptr<tcp::acceptor> acceptor,
                       HttpLimits limits, Handler handler)
    : state_(std::make_shared<State>(State{io, std::move(acceptor), limits, std::move(handler), {}, false, 0})) {}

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
        // Reset, not closed in order: a connection closed in order lingers on the port
        // (FIN_WAIT, TIME_WAIT) for minutes, and while it does Windows refuses a new listener
        // with SO_EXCLUSIVEADDRUSE there, so a start right after a quit would fail.
        for (beast::tcp_stream* stream : state->connections) {
            stream->socket().set_option(asio::socket_base::linger(true, 0), ec);
            stream->socket().close(ec);
        }
        // The accept loop, woken by the closed acceptor, stops the io_context after every
        // completion queued before it has run, so no accepted socket is left open.
    });
}

}  // namespace quillmere
