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

namespace quillmere {

// The fixed allowance for the request line that a head may hold beyond its header bytes, and
// the most that one read from a connection asks for.
inline constexpr std::size_t requestLineAllowance = 4096;
inline constexpr std::size_t readChunk = 4096;

struct HttpLimits {
    std::chrono::milliseconds head{5000};      // request line and headers, from the first byte
    std::chrono::milliseconds request{10000};  // the whole request, from the same moment
    std::chrono::milliseconds write{10000};    // the response, from the end of the head
    std::chrono::milliseconds idle{30000};     // waiting for the next request's first bytes
    std::size_t headerBytes = 8192;
    std::chrono::milliseconds lingerAfter431{500};

    // Bytes read at most while looking for the end of a head: the header bytes plus a fixed
    // allowance for the request line, which the header bytes do not count.
    std::size_t headBytes() const { return headerBytes + requestLineAllowance; }
};

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

// Opens a listening socket that no other socket can share.
Result<std::unique_ptr<boost::asio::ip::tcp::acceptor>> openListener(
    boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint);

class HttpServer {
public:
    HttpServer(boost::asio::io_context& io, std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor,
               HttpLimits limits, Handler handler);
    ~HttpServer();

    // Accepts and serves connections on the io_context until close(); runs it on this thread.
    void serve();
    // Closes the listening socket and resets every connection at once. Safe from any thread,
    // twice.
    void close();
    // Starts accepting without running the io_context (for tests that run it themselves).
    void start();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quillmere
