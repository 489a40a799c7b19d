#include "http_head.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace quillmere {

namespace http = boost::beast::http;

namespace {

#define QUILLMERE_PLAIN_ANSWER(status, body)                                                   \
    "HTTP/1.1 " status "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" \
    body

constexpr std::string_view answer501 =
    QUILLMERE_PLAIN_ANSWER("501 Not Implemented", "Unsupported transfer encoding");
constexpr std::string_view answerNoHost =
    QUILLMERE_PLAIN_ANSWER("400 Bad Request", "400 Bad Request: missing required Host header");
constexpr std::string_view answerTwoHosts =
    QUILLMERE_PLAIN_ANSWER("400 Bad Request", "400 Bad Request: too many Host headers");
constexpr std::string_view answerBadHost =
    QUILLMERE_PLAIN_ANSWER("400 Bad Request", "400 Bad Request: malformed Host header");

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool percentDecode(std::string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size();) {
        // The text up to the next escape goes in at once.
        const std::size_t escape = std::min(in.find('%', i), in.size());
        out.append(in.substr(i, escape - i));
        if (escape == in.size()) break;
        if (escape + 2 >= in.size()) return false;
        const int hi = hexValue(in[escape + 1]), lo = hexValue(in[escape + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i = escape + 3;
    }
    return true;
}

// The characters of a host and port (RFC 3986 reg-name, IP literal and port), one entry per
// byte value: every request's Host is checked.
constexpr auto hostCharTable = [] {
    std::array<bool, 256> ok{};
    for (int c = 0; c < 256; ++c)
        ok[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) != std::string_view::npos;
    return ok;
}();

bool validHost(std::string_view host) {
    for (unsigned char c : host)
        if (!hostCharTable[c]) return false;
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

}  // namespace

const std::string_view answer400 = QUILLMERE_PLAIN_ANSWER("400 Bad Request", "400 Bad Request");
const std::string_view answer431 = QUILLMERE_PLAIN_ANSWER("431 Request Header Fields Too Large",
                                                          "431 Request Header Fields Too Large");

HeadVerdict checkHead(const RequestHead& head) {
    HeadVerdict verdict;
    auto refuse = [&verdict](std::string_view answer) -> HeadVerdict& {
        verdict.answer = answer;
        return verdict;
    };
    // Beast's parser takes HTTP/1.0 and HTTP/1.1 only; any other version is a parse error.
    Request& request = verdict.request;
    request.method = head.method_string();
    std::size_t hosts = 0, codings = 0;
    request.fields.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
    for (const auto& field : head) {
        request.fields.emplace_back(field.name_string(), field.value());
        if (field.name() == http::field::host) ++hosts;
        if (field.name() == http::field::transfer_encoding) ++codings;
    }
    if (hosts == 0 && head.version() == 11) return refuse(answerNoHost);
    if (hosts > 1) return refuse(answerTwoHosts);
    request.host = request.header("Host");
    if (!validHost(request.host)) return refuse(answerBadHost);

    if (codings > 0) {
        // HTTP/1.0 has no transfer codings: the body's end would be guessed (RFC 9112 6.1).
        if (head.version() == 10) return refuse(answer400);
        if (codings > 1 || !headerNameEquals(request.header("Transfer-Encoding"), "chunked"))
            return refuse(answer501);
    }

    const std::string_view target = head.target();
    if (target == "*") {
        if (request.method != "OPTIONS") return refuse(answer400);
        verdict.serverWide = true;
        return verdict;
    }
    if (!parseTarget(target, request.host, request.path)) return refuse(answer400);
    return verdict;
}

#undef QUILLMERE_PLAIN_ANSWER

}  // namespace quillmere
