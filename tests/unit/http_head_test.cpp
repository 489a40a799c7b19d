/*
 * Feeds raw request heads to Beast's parser and passes the parsed result to checkHead, which
 * either gives a complete answer to send back or an empty one together with the request for the
 * handler. The first test covers the answers, one row per rule, and the second the method, host
 * and path that a handler gets to see. No sockets are involved, since the heads are put into the
 * parser from memory.
 */
#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http_head.h"

namespace quillmere {
namespace {

namespace http = boost::beast::http;

// Builds the whole answer byte for byte. It has no Content-Length; the body ends where the
// connection closes, which is why Connection: close must be there.
std::string plain(std::string_view status, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The server's own answer for each rule, exactly; an empty answer hands the head on.
TEST(CheckHead, OneRowPerRule) {
    const std::string badRequest = plain("400 Bad Request", "400 Bad Request");
    const std::string notImplemented = plain("501 Not Implemented", "Unsupported transfer encoding");
    static const struct {
        const char* rule;
        std::string head;
        std::string answer;
    } cases[] = {
        {"HTTP/1.1 needs Host", "GET / HTTP/1.1\r\n\r\n",
         plain("400 Bad Request", "400 Bad Request: missing required Host header")},
        {"HTTP/1.0 may omit Host", "GET / HTTP/1.0\r\n\r\n", ""},
        {"one Host only", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n",
         plain("400 Bad Request", "400 Bad Request: too many Host headers")},
        {"Host of host characters", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
         plain("400 Bad Request", "400 Bad Request: malformed Host header")},
        {"chunked is the one coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
         notImplemented},
        {"one coding field", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
         notImplemented},
        {"chunked in any case", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n", ""},
        {"no coding in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", badRequest},
        {"origin form", "GET /a%20b?q HTTP/1.1\r\nHost: h\r\n\r\n", ""},
        {"absolute form", "GET http://127.0.0.1:19871/x HTTP/1.1\r\nHost: h\r\n\r\n", ""},
        {"no relative target", "GET status HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
        {"percent escapes complete", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
        {"percent escapes complete at the end", "GET /a%4 HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
        {"* only for OPTIONS", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", badRequest},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", ""},
    };
    // A new parser for each row, because a parser handles one message. The empty body type is
    // enough, as only the head is looked at.
    for (const auto& c : cases) {
        http::request_parser<http::empty_body> parser;
        boost::system::error_code ec;
        parser.put(boost::asio::buffer(c.head), ec);
        // Makes sure that Beast itself took the head. Otherwise a refusal could come from the
        // parser and the row would say nothing about the rule in checkHead.
        ASSERT_TRUE(parser.is_header_done()) << c.rule << ": " << ec.message();
        const HeadVerdict verdict = checkHead(parser.get());
        EXPECT_EQ(verdict.answer, c.answer) << c.rule;
        // True for the "OPTIONS *" row alone, which asks about the server as a whole and not about
        // a path. The row is recognised by its rule text, so renaming it breaks this check.
        EXPECT_EQ(verdict.serverWide, std::string_view(c.rule) == "OPTIONS *") << c.rule;
    }
}

TEST(CheckHead, RequestForTheHandler) {
    static const struct {
        const char* head;
        const char* method;
        const char* host;
        const char* path;
    } cases[] = {
        {"GET /st%61tus?x=1 HTTP/1.1\r\nHost: 127.0.0.1:19871\r\n\r\n", "GET", "127.0.0.1:19871", "/status"},
        {"POST http://127.0.0.1:19871/gain HTTP/1.1\r\nHost: other\r\n\r\n", "POST", "127.0.0.1:19871", "/gain"},
        {"GET HTTPS://u@h:1 HTTP/1.1\r\nHost: other\r\n\r\n", "GET", "h:1", ""},
        {"GET //a/ HTTP/1.0\r\n\r\n", "GET", "", "//a/"},
        {"GET /%41%2f%2541?%41 HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "h", "/A/%41"},
    };
    for (const auto& c : cases) {
        http::request_parser<http::empty_body> parser;
        boost::system::error_code ec;
        parser.put(boost::asio::buffer(std::string_view(c.head)), ec);
        const HeadVerdict verdict = checkHead(parser.get());
        // An empty answer means that the head was accepted. The request fields below matter only
        // in that case.
        EXPECT_EQ(verdict.answer, "") << c.head;
        EXPECT_EQ(verdict.request.method, c.method) << c.head;
        EXPECT_EQ(verdict.request.host, c.host) << c.head;
        EXPECT_EQ(verdict.request.path, c.path) << c.head;
    }
}

}  // namespace
}  // namespace quillmere
