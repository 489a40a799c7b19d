/*
 * Sends hand-made requests to a bridge set up in a temporary folder and checks status, body and
 * header fields of what comes back. The table test calls serve() once per row and fixes which
 * check answers first when a request breaks several rules. The preflight test compares a whole
 * header list. The last test runs five coroutines on one io_context against one bridge, so that a
 * slow request holding the bridge's lock can be seen next to requests that must not wait for it.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "test_support.h"

namespace quillmere {
namespace {

using namespace testing;

// The full Authorization value that the gate accepts. Rows below bend it by a byte, a blank or a
// letter's case to show that the comparison is exact.
const std::string bearer = "Bearer " + testToken;

// Builds the header fields of a browser request. An empty auth leaves the Authorization field out
// altogether, so a field that is present but empty can't be made with this helper.
Fields withOrigin(std::string_view origin, std::string_view auth = {}) {
    Fields f{{"Origin", std::string(origin)}};
    if (!auth.empty()) f.emplace_back("Authorization", std::string(auth));
    return f;
}

// The rows fix the order of the checks: Host, Origin, preflight, token, route. A wrong host is
// refused even with a good origin and token, and even for OPTIONS. A preflight passes without a
// token on an unknown path. GET /pair gives 401 without a token and 404 with one, so an unpaired
// page can't learn from the status which routes exist.
TEST(Gate, AnswersTable) {
    static const struct {
        const char* name;
        std::string host;
        Fields fields;
        const char* method;
        const char* path;
        int status;
        const char* body;
        // Whether Access-Control-Allow-Origin must be present. It is false in the 403 rows and
        // true in the others: once the origin is accepted, even a 401 or 404 carries the field,
        // without which a browser would hide the answer from the page.
        bool cors;
    } cases[] = {
        {"localhost host", "localhost:19871", withOrigin(testOrigin, bearer), "GET", "/status", 403, "Invalid host\n", false},
        {"host without port", "127.0.0.1", withOrigin(testOrigin), "GET", "/status", 403, "Invalid host\n", false},
        {"ipv6 host", "[::1]:19871", {}, "OPTIONS", "/status", 403, "Invalid host\n", false},
        {"no origin", "127.0.0.1:19871", {}, "GET", "/status", 403, "Origin not allowed\n", false},
        {"trailing slash", "127.0.0.1:19871", withOrigin("https://quillmere.app/"), "GET", "/status", 403, "Origin not allowed\n", false},
        {"port", "127.0.0.1:19871", withOrigin("https://quillmere.app:443"), "GET", "/status", 403, "Origin not allowed\n", false},
        {"http scheme", "127.0.0.1:19871", withOrigin("http://quillmere.app"), "OPTIONS", "/status", 403, "Origin not allowed\n", false},
        {"upper case", "127.0.0.1:19871", withOrigin("https://Quillmere.app"), "GET", "/status", 403, "Origin not allowed\n", false},
        {"null origin", "127.0.0.1:19871", withOrigin("null"), "GET", "/status", 403, "Origin not allowed\n", false},
        {"second origin ignored", "127.0.0.1:19871", {{"origin", "https://evil.example"}, {"Origin", std::string(testOrigin)}}, "GET", "/status", 403, "Origin not allowed\n", false},
        {"preflight anywhere", "127.0.0.1:19871", withOrigin(testOrigin), "OPTIONS", "/anything", 204, "", true},
        {"get pair", "127.0.0.1:19871", withOrigin(testOrigin), "GET", "/pair", 401, "{\"error\":\"Pairing required\"}\n", true},
        {"get pair with token", "127.0.0.1:19871", withOrigin(testOrigin, bearer), "GET", "/pair", 404, "{\"error\":\"Not found\"}\n", true},
        {"lower-case bearer", "127.0.0.1:19871", withOrigin(testOrigin, "bearer " + testToken), "GET", "/status", 401, "{\"error\":\"Pairing required\"}\n", true},
        {"two blanks", "127.0.0.1:19871", withOrigin(testOrigin, "Bearer  " + testToken), "GET", "/status", 401, "{\"error\":\"Pairing required\"}\n", true},
        {"token and a byte more", "127.0.0.1:19871", withOrigin(testOrigin, bearer + "a"), "GET", "/status", 401, "{\"error\":\"Pairing required\"}\n", true},
        {"token a byte short", "127.0.0.1:19871", withOrigin(testOrigin, bearer.substr(0, bearer.size() - 1)), "GET", "/status", 401, "{\"error\":\"Pairing required\"}\n", true},
        {"token without the scheme", "127.0.0.1:19871", withOrigin(testOrigin, "Bearer_" + testToken), "GET", "/status", 401, "{\"error\":\"Pairing required\"}\n", true},
        {"upper-case token", "127.0.0.1:19871", withOrigin(testOrigin, "Bearer " + std::string(64, 'A')), "GET", "/status", 401, "{\"error\":\"Pairing required\"}\n", true},
        {"only first authorization", "127.0.0.1:19871", {{"Origin", std::string(testOrigin)}, {"Authorization", "x"}, {"authorization", bearer}}, "GET", "/status", 401, "{\"error\":\"Pairing required\"}\n", true},
        {"root", "127.0.0.1:19871", withOrigin(testOrigin, bearer), "GET", "/", 404, "{\"error\":\"Not found\"}\n", true},
        {"trailing slash path", "127.0.0.1:19871", withOrigin(testOrigin, bearer), "GET", "/status/", 404, "{\"error\":\"Not found\"}\n", true},
        {"double slash path", "127.0.0.1:19871", withOrigin(testOrigin, bearer), "GET", "//status", 404, "{\"error\":\"Not found\"}\n", true},
        {"get gain", "127.0.0.1:19871", withOrigin(testOrigin, bearer), "GET", "/gain", 404, "{\"error\":\"Not found\"}\n", true},
        {"post status", "127.0.0.1:19871", withOrigin(testOrigin, bearer), "POST", "/status", 404, "{\"error\":\"Not found\"}\n", true},
        {"get quit", "127.0.0.1:19871", withOrigin(testOrigin, bearer), "GET", "/quit", 404, "{\"error\":\"Not found\"}\n", true},
        {"lower-case method", "127.0.0.1:19871", withOrigin(testOrigin, bearer), "get", "/status", 404, "{\"error\":\"Not found\"}\n", true},
        {"get gain no token", "127.0.0.1:19871", withOrigin(testOrigin), "GET", "/gain", 401, "{\"error\":\"Pairing required\"}\n", true},
        {"health no token", "127.0.0.1:19871", withOrigin(testOrigin), "GET", "/health", 401, "{\"error\":\"Pairing required\"}\n", true},
        {"health wrong token", "127.0.0.1:19871", withOrigin(testOrigin, "Bearer " + std::string(64, 'b')), "GET", "/health", 401, "{\"error\":\"Pairing required\"}\n", true},
        {"health preflight", "127.0.0.1:19871", withOrigin(testOrigin), "OPTIONS", "/health", 204, "", true},
        {"health from another origin", "127.0.0.1:19871", withOrigin("https://evil.example", bearer), "GET", "/health", 403, "Origin not allowed\n", false},
        {"post health", "127.0.0.1:19871", withOrigin(testOrigin, bearer), "POST", "/health", 404, "{\"error\":\"Not found\"}\n", true},
    };
    ConfigFolder folder;
    // One bridge serves the whole table. No row expects a 200, so no row changes the gain or
    // depends on an earlier one.
    auto b = testBridge(folder.path());
    for (const auto& c : cases) {
        // Names the row in a failure message, since the checks below are the same lines for every
        // row.
        SCOPED_TRACE(c.name);
        Response res = serve(*b, {c.method, c.path, c.host, c.fields, ""});
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(res.header("Access-Control-Allow-Origin").has_value(), c.cors);
        EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
        // Refusals are plain text and carry no Vary, as they come before the origin is accepted.
        // The 204 has no body and so no Content-Type. What remains in the table is 401 and 404,
        // both JSON.
        if (c.status == 403) {
            EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_FALSE(res.header("Vary"));
        } else if (c.status == 204) {
            EXPECT_FALSE(res.header("Content-Type"));
        } else {
            EXPECT_EQ(res.header("Content-Type"), "application/json");
        }
    }
}

// Preflight for a route that takes a POST with a JSON body and a token, hence the allowed methods
// and header names. It carries no Authorization itself, because browsers send preflights without
// credentials.
TEST(Gate, PreflightHeadersInOrder) {
    ConfigFolder folder;
    auto b = testBridge(folder.path());
    Response res = serve(*b, {"OPTIONS", "/gain", "127.0.0.1:19871", withOrigin(testOrigin), ""});
    const Fields expected = {
        {"Access-Control-Allow-Origin", "https://quillmere.app"},
        {"Vary", "Origin"},
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
        {"Access-Control-Allow-Headers", "Content-Type, Authorization"},
        {"Access-Control-Allow-Private-Network", "true"},
    };
    // Compares the lists element by element, so a field that is added, dropped or moved fails the
    // test, as does a change in the spelling of a name.
    EXPECT_EQ(res.headers, expected);
}

// A control request whose body never finishes holds the lock; refusals, preflights and
// 401s must still be answered, and the next authenticated request must wait.
class StalledBody final : public BodyReader {
public:
    // Ignores the size limit and hands over the whole body after 200 ms. The delay has an end so
    // that the request holding the lock can finish and io.run() can return.
    boost::asio::awaitable<Result<std::string>> read(std::size_t) override {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(200));
        // Suspends this coroutine only. A blocking sleep would stop the one thread that runs the
        // io_context, and the other requests could not overtake.
        co_await t.async_wait(boost::asio::use_awaitable);
        co_return std::string("{\"gain\":150}");
    }
};

// Notes the order in which five requests finish. The gain request is spawned first and takes the
// lock, then stalls in its body read; the status request has a valid token and queues behind it.
// The other three are answered before the lock is needed, so they finish while the first is still
// waiting.
TEST(Gate, LockHeldOnlyForAuthenticatedRequests) {
    ConfigFolder folder;
    auto b = testBridge(folder.path());
    boost::asio::io_context io;
    std::vector<std::string> order;
    // The parameters are taken by value and so live in the coroutine frame. The coroutine body
    // starts only once io.run() is going, when the temporaries passed at the co_spawn calls are
    // gone, so references to them would dangle. The captures belong to the closure, which
    // therefore has to outlive io.run().
    auto run = [&](std::string tag, std::string method, std::string path, Fields fields,
                   BodyReader* body) -> boost::asio::awaitable<void> {
        Request r{method, "127.0.0.1:19871", path, {}, body};
        for (const auto& [name, value] : fields) r.fields.emplace_back(name, value);
        RecordingWriter w;
        co_await b->ServeHTTP(w, r);
        // Runs after ServeHTTP has completed, so the vector shows the order of finishing, not of
        // starting. One thread runs all the coroutines, so it needs no lock.
        order.push_back(tag + ":" + std::to_string(w.response.status));
    };
    StalledBody stalled;
    StringBody empty("");
    // Must be spawned before the status request. The other way round, status would find the lock
    // free and finish without waiting.
    boost::asio::co_spawn(io, run("gain", "POST", "/gain", withOrigin(testOrigin, bearer), &stalled), boost::asio::detached);
    boost::asio::co_spawn(io, run("status", "GET", "/status", withOrigin(testOrigin, bearer), &empty), boost::asio::detached);
    boost::asio::co_spawn(io, run("refused", "GET", "/status", {}, &empty), boost::asio::detached);
    boost::asio::co_spawn(io, run("preflight", "OPTIONS", "/gain", withOrigin(testOrigin), &empty), boost::asio::detached);
    boost::asio::co_spawn(io, run("unpaired", "GET", "/status", withOrigin(testOrigin), &empty), boost::asio::detached);
    // Returns when all five coroutines are done. Only then is it sound to look at the order, the
    // gain and the lock.
    io.run();
    // The three that need no lock come first, in the order they were spawned. The stalled request
    // follows after its 200 ms, and status last, once the lock is free.
    const std::vector<std::string> expected = {"refused:403", "preflight:204", "unpaired:401",
                                               "gain:200", "status:200"};
    EXPECT_EQ(order, expected);
    // The value from the stalled body was applied, and the lock was released after the last
    // request that took it.
    EXPECT_EQ(b->gain, 150);
    EXPECT_FALSE(b->mu.locked());
}

}  // namespace
}  // namespace quillmere
