// A small HTTP/1.x server on Boost.Asio + Beast: one coroutine per connection, fixed
// time-outs and a bounded amount of memory per connection whatever a client sends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "error.h"
#include "http.h"
#include "http_limits.h"

namespace quillmere {

// Opens a listening socket that no other socket can share.
Result<std::unique_ptr<boost::asio::ip::tcp::acceptor>> openListener(
    boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint);

class HttpServer {
public:
    // Without an acceptor (null) it listens nowhere until listen().
    HttpServer(boost::asio::io_context& io, std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor,
               HttpLimits limits, Handler handler);
    ~HttpServer();

    // Accepts and serves connections on the io_context until close(); runs it on this thread.
    // Serving goes on while nothing listens (stopListening), and ends only with close().
    void serve();
    // Closes the listening socket and resets every connection at once. Safe from any thread,
    // twice.
    void close();
    // Starts accepting without running the io_context (for tests that run it themselves).
    void start();

    // On the io_context's thread, at once: closes the listening socket and resets every
    // connection, as close() does, but serving goes on, answering nothing, until listen().
    // A connection accepted before it and not yet served is dropped.
    void stopListening();
    // On the io_context's thread, once started: accepts on a new listening socket (after
    // stopListening, or when made without one). Dropped once the server is closed.
    void listen(std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor);
    // Whether a listening socket is open.
    bool listening() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quillmere
