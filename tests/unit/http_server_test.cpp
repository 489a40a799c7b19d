#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>

#include "http_server.h"
#include "serve_bytes.h"
#include "test_support.h"

namespace quillmere {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace testing;

// Answers with what it saw: method, host, path and the first 2048 body bytes.
boost::asio::awaitable<void> echo(ResponseWriter& w, Request& r) {
    Result<std::string> body = co_await r.body->read(2048);
    // (No conditional operator with string temporaries here: GCC 12 miscompiles it in coroutines.)
    std::string size = "broken";
    if (!body.failed()) size = std::to_string(body->size());
    co_await w.send(200, std::string(r.method) + "|" + std::string(r.host) + "|" + r.path + "|" + size);
}

std::string serveRaw(std::string_view input) { return serveBytes(input, echo); }

std::size_t count(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (auto p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

TEST(HttpServer, ParsesTargetsIntoHostAndPath) {
    static const struct {
        const char* request;
        const char* body;
    } cases[] = {
        {"GET /status HTTP/1.1\r\nHost: 127.0.0.1:19871\r\n\r\n", "GET|127.0.0.1:19871|/status|0"},
        {"GET /st%61tus?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", "GET|h|/status|0"},
        {"GET //status/ HTTP/1.1\r\nHost: h\r\n\r\n", "GET|h|//status/|0"},
        {"GET http://127.0.0.1:19871/status HTTP/1.1\r\nHost: other\r\n\r\n", "GET|127.0.0.1:19871|/status|0"},
        {"GET /x HTTP/1.0\r\n\r\n", "GET||/x|0"},
        {"POST /gain HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nabcde", "POST|h|/gain|5"},
        {"POST /gain HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "POST|h|/gain|5"},
    };
    for (const auto& c : cases) {
        const std::string out = serveRaw(c.request);
        EXPECT_NE(out.find("\r\n\r\n" + std::string(c.body)), std::string::npos) << c.request << "\n" << out;
        EXPECT_NE(out.find("\r\nDate: "), std::string::npos);
    }
}

TEST(HttpServer, OwnAnswers) {
    const std::string generic400 =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
        "close\r\n\r\n400 Bad Request";
    static const struct {
        std::string request;
        std::string expectedStart;
    } cases[] = {
        {"GARBAGE\r\n\r\n", generic400},
        {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", generic400},
        {"GET /a% HTTP/1.1\r\nHost: h\r\n\r\n", generic400},
        {"GET status HTTP/1.1\r\nHost: h\r\n\r\n", generic400},
        {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", generic400},
        {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", generic400},
        // Both framings at once, in either order, could smuggle a request: refused.
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", generic400},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", generic400},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
         "close\r\n\r\nUnsupported transfer encoding"},
        {"GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(13000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
         "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases) {
        const std::string out = serveRaw(c.request);
        EXPECT_EQ(out.substr(0, c.expectedStart.size()), c.expectedStart) << c.request.substr(0, 80);
        if (c.expectedStart.find("Connection: close") != std::string::npos) {
            EXPECT_EQ(out, c.expectedStart);
        }
    }
    const std::string options = serveRaw("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(options.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << options;
    EXPECT_EQ(count(options, "Content-Length: 0\r\n"), 1u) << options;
    EXPECT_EQ(count(options, "\r\nDate: "), 1u) << options;
    EXPECT_TRUE(options.ends_with("\r\n\r\n")) << options;
    // A head of a few hundred bytes is fine.
    EXPECT_EQ(serveRaw("GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(400, 'a') + "\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
}

TEST(HttpServer, KeepAliveDrainsUnreadBodies) {
    const std::string big(5000, 'x');
    const std::string out = serveRaw(
        "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + big +
        "GET /b HTTP/1.1\r\nHost: h\r\n\r\n"
        "GET /c HTTP/1.0\r\n\r\nGET /never HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(count(out, "HTTP/1.1 200 OK"), 2u) << out;
    EXPECT_EQ(count(out, "HTTP/1.0 200 OK"), 1u) << out;
    EXPECT_NE(out.find("|/a|2048"), std::string::npos);
    EXPECT_NE(out.find("|/b|0"), std::string::npos);
    EXPECT_EQ(out.find("/never"), std::string::npos);  // HTTP/1.0 without keep-alive closes
}

TEST(HttpServer, BodiesThatCannotBeReadWholeAreErrors) {
    for (const char* request : {
             "POST /g HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nc\r\n{\"gain\":150}XX0\r\n\r\n",
             "POST /g HTTP/1.1\r\nHost: h\r\nContent-Length: 20\r\n\r\n{\"gain\":160}",
         }) {
        const std::string out = serveRaw(request);
        EXPECT_NE(out.find("|/g|broken"), std::string::npos) << request << "\n" << out;
    }
}

TEST(HttpServer, HugeDeclaredBodyClosesAfterAnswer) {
    const std::string out = serveRaw("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000\r\n\r\n" +
                                     std::string(3000, '{'));
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(out.find("|/a|2048"), std::string::npos);
}

// Real sockets: time-outs and close().
struct LiveServer {
    asio::io_context io;
    std::unique_ptr<HttpServer> server;
    tcp::endpoint endpoint;
    std::thread thread;

    explicit LiveServer(HttpLimits limits, Handler handler = echo) {
        auto listener = openListener(io, {asio::ip::address_v4::loopback(), 0});
        EXPECT_FALSE(listener.failed()) << listener.error().text();
        endpoint = (*listener)->local_endpoint();
        server = std::make_unique<HttpServer>(io, std::move(listener).value(), limits, std::move(handler));
        thread = std::thread([this] { server->serve(); });
    }
    ~LiveServer() {
        server->close();
        thread.join();
    }
};

// Reads until the peer closes; returns what arrived and how long it took.
std::pair<std::string, std::chrono::milliseconds> readToClose(tcp::socket& s) {
    const auto start = Clock::now();
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return {out, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

TEST(HttpServerLive, SilentAndIdleConnectionsAreClosedWithoutAnswer) {
    HttpLimits limits;
    limits.head = std::chrono::milliseconds(300);
    limits.idle = std::chrono::milliseconds(600);
    LiveServer live(limits);

    asio::io_context client;
    tcp::socket silent(client);
    silent.connect(live.endpoint);
    auto [nothing, waited] = readToClose(silent);
    EXPECT_EQ(nothing, "");
    EXPECT_GE(waited.count(), 250);

    tcp::socket idle(client);
    idle.connect(live.endpoint);
    asio::write(idle, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: h\r\n\r\n")));
    auto [answer, idled] = readToClose(idle);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_GE(idled.count(), 550);
}

// Each deadline in force closes its connection, never before it is due, and it is that deadline
// that closes it. Only the time-out under test is short, and the others are a minute: a wrong
// one in force closes a minute on at the earliest. The close is checked against the midpoint
// between the two, an order that holds however busy the machine; a fixed bound on the lateness
// does not (under ThreadSanitizer on a loaded machine a close came 10 s late, while the server
// waited for a processor). How soon a connection closes after its deadline is for the bench.
TEST(HttpServerLive, EachDeadlineClosesItsConnectionInTime) {
    using ms = std::chrono::milliseconds;
    const ms due(500), otherwise(60000);
    const auto only = [&](ms HttpLimits::*limit) {
        HttpLimits limits;
        limits.head = limits.request = limits.write = limits.idle = otherwise;
        limits.*limit = due;
        return limits;
    };
    const struct {
        const char* name;
        ms HttpLimits::*limit;
        std::string_view send;  // the client's bytes, right after connecting
    } cases[] = {
        {"head, unfinished", &HttpLimits::head, "GET / HTTP/1.1\r\nHost: h\r\n"},
        {"request, body unfinished", &HttpLimits::request,
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123456789"},
        {"write, answer never read", &HttpLimits::write, "GET /flood HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"idle after an answer", &HttpLimits::idle, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A 16 MiB answer to /flood: more than the socket buffers hold for a client that does
        // not read. The handler notes when its write has ended, since the client cannot see
        // that without reading.
        std::promise<Clock::time_point> floodEnded;
        LiveServer live(only(c.limit), [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
            if (r.path != "/flood") co_return co_await echo(w, r);
            co_await w.send(200, std::string(16 << 20, 'x'));
            floodEnded.set_value(Clock::now());
        });
        asio::io_context client;
        tcp::socket s(client);
        s.open(tcp::v4());
        s.set_option(asio::socket_base::receive_buffer_size(4096));
        auto start = Clock::now();
        s.connect(live.endpoint);
        asio::write(s, asio::buffer(c.send));
        auto closed = Clock::time_point::max();
        if (c.limit == &HttpLimits::write) {
            auto ended = floodEnded.get_future();
            ASSERT_EQ(ended.wait_for(otherwise), std::future_status::ready);
            closed = ended.get();
        } else {
            if (c.limit == &HttpLimits::idle) {
                std::string answer;
                asio::read_until(s, asio::dynamic_buffer(answer), "|0");
                EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u);
                start = Clock::now();
            }
            std::string rest;
            boost::system::error_code ec;
            asio::read(s, asio::dynamic_buffer(rest), ec);
            closed = Clock::now();
            EXPECT_EQ(rest, "");
            EXPECT_EQ(ec, asio::error::eof) << ec.message();
        }
        const auto closedAfter = std::chrono::duration_cast<ms>(closed - start);
        // (The idle time-out starts when the answer is out, a little before the client reads it.)
        EXPECT_GE(closedAfter.count(), (due - ms(50)).count());
        EXPECT_LT(closedAfter.count(), ((due + otherwise) / 2).count());
    }
}

// A request whose connection is cut by its deadline while it waits for `mu` changes nothing
// when it gets `mu` later: the case with short time-outs, through the real gate. A's
// body never comes, so A holds `mu` until its request deadline; C's whole request waits behind
// it until its write deadline closes C, long before A's.
TEST(HttpServerLive, RequestCutWhileWaitingForTheLockIsNotApplied) {
    using ms = std::chrono::milliseconds;
    HttpLimits limits;
    limits.request = ms(5000);  // far beyond C's write deadline, even on a busy machine
    limits.write = ms(300);
    ConfigFolder folder;
    auto b = testBridge(folder.path());
    ASSERT_FALSE(b->apply(150));
    std::promise<void> firstEntered;
    int requests = 0;
    LiveServer live(limits, [&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
        // The handler runs on without a pause until A's body read, holding `mu` by then.
        if (++requests == 1) firstEntered.set_value();
        co_await b->ServeHTTP(w, r);
    });
    const std::string head = "POST /gain HTTP/1.1\r\nHost: 127.0.0.1:19871\r\nOrigin: " + std::string(testOrigin) +
                             "\r\nAuthorization: Bearer " + testToken + "\r\nContent-Length: 12\r\n\r\n";
    asio::io_context client;
    tcp::socket a(client), c(client);
    a.connect(live.endpoint);
    asio::write(a, asio::buffer(head));
    firstEntered.get_future().wait();
    c.connect(live.endpoint);
    asio::write(c, asio::buffer(head + "{\"gain\":200}"));
    auto [answerC, waitedC] = readToClose(c);
    EXPECT_EQ(answerC, "");  // closed by its deadline, never answered
    auto [answerA, waitedA] = readToClose(a);
    EXPECT_EQ(answerA, "");
    // A has let go of `mu`, and C had its turn: the gain is still A's predecessor's.
    tcp::socket status(client);
    status.connect(live.endpoint);
    asio::write(status, asio::buffer("GET /status HTTP/1.1\r\nHost: 127.0.0.1:19871\r\nOrigin: " +
                                     std::string(testOrigin) + "\r\nAuthorization: Bearer " + testToken +
                                     "\r\nConnection: close\r\n\r\n"));
    auto [answer, waited] = readToClose(status);
    EXPECT_NE(answer.find("\"gain\":150"), std::string::npos) << answer;
    EXPECT_EQ(folder.read("quillmere-web-gain.txt"), gainFileText(150));
}

TEST(HttpServerLive, CloseEndsServingAndDropsConnections) {
    asio::io_context io;
    auto listener = openListener(io, {asio::ip::address_v4::loopback(), 0});
    ASSERT_FALSE(listener.failed());
    const auto endpoint = (*listener)->local_endpoint();
    // A second listener on the same address must fail.
    asio::io_context other;
    EXPECT_TRUE(openListener(other, endpoint).failed());

    HttpServer server(io, std::move(listener).value(), HttpLimits{}, echo);
    std::thread serving([&] { server.serve(); });
    asio::io_context client;
    tcp::socket open(client);
    open.connect(endpoint);
    server.close();
    server.close();  // a second close has no effect
    serving.join();  // serve() returned
    auto [out, waited] = readToClose(open);
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace quillmere
