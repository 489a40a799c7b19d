#include "serve_bytes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "http_connection.h"

namespace quillmere::connection {

// The in-memory stream has no deadlines and nothing that closes it under a handler, every
// write goes through its asynchronous path, and its "half-close" is a close.
template <>
struct StreamOps<beast::test::stream> {
    static void setDeadline(beast::test::stream&, Clock::time_point) {}
    static std::size_t writeNow(beast::test::stream&, std::string_view) { return 0; }
    static void shutdownSend(beast::test::stream& s) { s.close(); }
    static bool open(const beast::test::stream&) { return true; }
};

}  // namespace quillmere::connection

namespace quillmere {

std::string serveBytes(std::string_view input, const Handler& handler) {
    namespace asio = boost::asio;
    asio::io_context io;
    boost::beast::test::stream server(io), client(io);
    server.connect(client);
    server.append(input);
    server.close_remote();  // the server reads the end of input after these bytes
    HttpLimits limits;
    limits.lingerAfter431 = std::chrono::milliseconds{0};
    asio::co_spawn(io, connection::serveConnection(server, limits, handler), asio::detached);
    io.run();
    return std::string(client.str());
}

}  // namespace quillmere
