#include "http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <ctime>
#include <unordered_set>

#include "http_connection.h"
#include "platform.h"

namespace quillmere {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using connection::asTuple;
using connection::Clock;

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

namespace connection {

// A connection's socket and the deadline it must meet, kept as a number: moving the deadline
// on every read and write costs no system call. The server's sweep closes it once past.
struct TimedSocket {
    tcp::socket socket;
    Clock::time_point deadline;
    HttpServer::State& server;

    using executor_type = tcp::socket::executor_type;
    executor_type get_executor() { return socket.get_executor(); }
    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return socket.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return socket.async_write_some(buffers, std::forward<Token>(token));
    }
};

}  // namespace connection

using connection::TimedSocket;

// Deadlines are checked together on a grid of this step: a connection is closed at most this
// long after its deadline (plus the event loop's own delay), and deadlines close together cost
// one wake-up.
inline constexpr Clock::duration sweepStep = std::chrono::milliseconds(100);

struct HttpServer::State {
    State(asio::io_context& io, std::unique_ptr<tcp::acceptor> acceptor, HttpLimits limits,
          Handler handler)
        : io(io), acceptor(std::move(acceptor)), limits(limits), handler(std::move(handler)) {}

    asio::io_context& io;
    // The listening socket until start() hands it to its accept loop, which owns it from then;
    // `listener` is the current loop's, null while nothing listens.
    std::unique_ptr<tcp::acceptor> acceptor;
    tcp::acceptor* listener = nullptr;
    // Counts the stops of listening: a loop, or a connection accepted, of an earlier turn is
    // over.
    std::uint64_t turn = 0;
    std::size_t acceptLoops = 0;  // loops still running, stopped listening or not
    HttpLimits limits;
    Handler handler;
    std::unordered_set<TimedSocket*> connections;
    // Due at the grid point after the earliest deadline. It is moved, and the system timer
    // re-armed, only when a deadline falls before it: new deadlines lie a time-out ahead, so
    // a busy connection does that about once per sweep, not per request. Parked at
    // time_point::max() while no connection is open, so an idle server never wakes.
    asio::steady_timer sweep{io, Clock::time_point::max()};
    bool closed = false;
    std::size_t crowd = 0;  // the most connections open at once since the last crowd left
};

namespace {

// After this many connections at once, the memory they freed is given back when the last
// one closes: the heap keeps it otherwise. Not after each ordinary request, because each
// trim walks the whole heap.
constexpr std::size_t crowdToTrim = 64;

Clock::time_point onGrid(Clock::time_point t) {
    const Clock::duration past = t.time_since_epoch() % sweepStep;
    return past == Clock::duration::zero() ? t : t + (sweepStep - past);
}

// Closes the connections past their deadline and sets the sweep for the earliest one left.
void sweepOnce(HttpServer::State& state) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (TimedSocket* c : state.connections) {
        if (c->deadline <= now) {
            // Its pending read or write ends with an error. (Cancelled first: Wine's closesocket
            // leaves a pending overlapped send waiting.)
            error_code ec;
            c->socket.cancel(ec);
            c->socket.close(ec);
        } else {
            next = std::min(next, c->deadline);
        }
    }
    state.sweep.expires_at(next == Clock::time_point::max() ? next : onGrid(next));
}

asio::awaitable<void> sweepLoop(std::shared_ptr<HttpServer::State> state) {
    while (!state->closed) {
        auto [ec] = co_await state->sweep.async_wait(asTuple);
        // Cancelled: the sweep was moved (or the server closed); wait for the new time.
        if (!ec && !state->closed) sweepOnce(*state);
    }
}

}  // namespace

namespace connection {

template <>
struct StreamOps<TimedSocket> {
    static void setDeadline(TimedSocket& s, Clock::time_point at) {
        s.deadline = at;
        const auto due = onGrid(at);
        if (due < s.server.sweep.expiry()) s.server.sweep.expires_at(due);
    }
    // The socket is non-blocking: this takes what fits its send buffer now, and 0 on an
    // error, which the waiting write that follows then reports.
    static std::size_t writeNow(TimedSocket& s, std::string_view bytes) {
        error_code ec;
        return s.socket.write_some(asio::buffer(bytes), ec);
    }
    static void shutdownSend(TimedSocket& s) {
        error_code ec;
        s.socket.shutdown(tcp::socket::shutdown_send, ec);
    }
    // Closed by the sweep or by the server's close, or past a deadline that the sweep has not
    // reached yet.
    static bool open(const TimedSocket& s) { return s.socket.is_open() && Clock::now() < s.deadline; }
};

}  // namespace connection

namespace {

// Reset, not closed in order: a connection closed in order lingers on the port (FIN_WAIT,
// TIME_WAIT) for minutes, and while it does Windows refuses a new listener with
// SO_EXCLUSIVEADDRUSE there, so a start right after a quit would fail.
void resetConnections(HttpServer::State& state) {
    error_code ec;
    for (TimedSocket* stream : state.connections) {
        stream->socket.set_option(asio::socket_base::linger(true, 0), ec);
        stream->socket.close(ec);
    }
}

asio::awaitable<void> connectionTask(std::shared_ptr<HttpServer::State> state, tcp::socket socket,
                                     std::uint64_t turn) {
    if (state->closed || state->turn != turn) co_return;  // accepted just before the end: dropped
    error_code ec;
    socket.non_blocking(true, ec);  // for writeNow; on failure every write waits instead
    TimedSocket stream{std::move(socket), Clock::now() + state->limits.head, *state};
    state->connections.insert(&stream);
    state->crowd = std::max(state->crowd, state->connections.size());
    co_await connection::serveConnection(stream, state->limits, state->handler);
    state->connections.erase(&stream);
    // The last connection gone: park the sweep, which also disarms the system timer.
    if (state->connections.empty()) state->sweep.expires_at(Clock::time_point::max());
    stream.socket.shutdown(tcp::socket::shutdown_both, ec);
    stream.socket.close(ec);
    if (state->connections.empty() && state->crowd >= crowdToTrim) {
        state->crowd = 0;
        platform::releaseFreedMemory();
    }
}

// Counted in acceptLoops from its spawn, for the turn of listening it was spawned in.
asio::awaitable<void> acceptLoop(std::shared_ptr<HttpServer::State> state, std::unique_ptr<tcp::acceptor> acceptor,
                                 std::uint64_t turn) {
    std::chrono::milliseconds pause{0};
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(asTuple);
        const bool current = !state->closed && state->turn == turn;
        if (!ec && !current) break;
        if (!ec) {
            pause = std::chrono::milliseconds{0};
            asio::co_spawn(state->io, connectionTask(state, std::move(socket), turn), asio::detached);
            continue;
        }
        if (!current || !acceptor->is_open() || ec == asio::error::operation_aborted ||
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
    if (state->listener == acceptor.get()) state->listener = nullptr;
    --state->acceptLoops;
    // Serving has ended: closed (once the last loop is out), or this socket failed for good.
    // A loop whose listening was stopped just ends.
    if (state->closed ? state->acceptLoops == 0 : state->turn == turn) state->io.stop();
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
    : state_(std::make_shared<State>(io, std::move(acceptor), limits, std::move(handler))) {}

HttpServer::~HttpServer() = default;

void HttpServer::start() {
    asio::co_spawn(state_->io, sweepLoop(state_), asio::detached);
    if (state_->acceptor) listen(std::move(state_->acceptor));
}

void HttpServer::serve() {
    // Kept running while nothing listens; only the end stops it.
    const auto work = asio::make_work_guard(state_->io);
    start();
    state_->io.run();
}

void HttpServer::stopListening() {
    State& state = *state_;
    ++state.turn;
    if (state.listener) {
        error_code ec;
        state.listener->close(ec);  // its loop ends and lets the socket go
        state.listener = nullptr;
    }
    resetConnections(state);
}

void HttpServer::listen(std::unique_ptr<tcp::acceptor> acceptor) {
    if (state_->closed || !acceptor) return;
    if (state_->listener) stopListening();
    state_->listener = acceptor.get();
    ++state_->acceptLoops;
    asio::co_spawn(state_->io, acceptLoop(state_, std::move(acceptor), state_->turn), asio::detached);
}

bool HttpServer::listening() const { return state_->listener != nullptr; }

void HttpServer::close() {
    asio::post(state_->io, [state = state_] {
        if (state->closed) return;
        state->closed = true;
        state->sweep.cancel();
        error_code ec;
        if (state->listener) state->listener->close(ec);
        resetConnections(*state);
        // The accept loop, woken by the closed acceptor, stops the io_context after every
        // completion queued before it has run, so no accepted socket is left open; with no
        // loop left (nothing listened), it stops here.
        if (state->acceptLoops == 0) state->io.stop();
    });
}

}  // namespace quillmere
