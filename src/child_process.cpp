/*
 * Turns the outcome of a child process into an error text, and its raw output into text fit to
 * show. run and launch start programs through the platform layer and word failures with the
 * helpers here. childOutputText is a separate step on the captured bytes: it decodes them, then
 * passes whatever follows a CLIXML marker through clixmlErrors and unescapeClixml, which tries the
 * two escape readers at each position. No state is kept between calls.
 */
#include "child_process.h"

#include <cstdio>
#include <optional>

#include "text.h"

namespace quillmere {

std::string exitStatusText(std::uint32_t status) {
    char buf[40];
    // 65535 prints as "exit status 65535", while 3221225477 prints as "exit status 0xc0000005".
    // The longest text is 22 characters, well within the buffer.
    if (status < 65536)
        std::snprintf(buf, sizeof buf, "exit status %u", static_cast<unsigned>(status));
    else
        std::snprintf(buf, sizeof buf, "exit status 0x%x", static_cast<unsigned>(status));
    return buf;
}

namespace {

std::string startFailureText(const platform::StartFailure& failure) {
    return "fork/exec " + failure.path + ": " + failure.systemText;
}

// The value of digits in base 10 or 16, or nothing when one is not such a digit.
std::optional<unsigned> digitsValue(std::string_view digits, unsigned base) {
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : digits) {
        // 16 marks a character that is no digit at all, and the test below refuses it in either
        // base; the letters a to f fail there in base 10 only. Nothing checks for overflow, so
        // callers must bound the length: they pass at most four or seven hexadecimal digits, or
        // eight decimal ones.
        unsigned digit = 16;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

// A character written as an escape at text[i], and the escape's length in bytes.
struct Escaped {
    char32_t cp;
    std::size_t length;
};

// PowerShell's "_xHHHH_": one UTF-16 unit (a line break, a control character, or the "_" of
// a literal "_x"); a surrogate pair takes two.
std::optional<Escaped> utf16Escape(std::string_view text, std::size_t i) {
    const auto unit = [&](std::size_t at) -> std::optional<unsigned> {
        // The size test comes first because it guards the read of text[at + 6]. `at` must not
        // exceed the size, or the subtraction wraps; i + 7 below is within it because the first
        // unit has already matched.
        if (text.size() - at < 7 || text.substr(at, 2) != "_x" || text[at + 6] != '_') return std::nullopt;
        return digitsValue(text.substr(at + 2, 4), 16);
    };
    const auto first = unit(i);
    if (!first) return std::nullopt;
    // "_xD83D__xDE00_" gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600 and takes 14 bytes. Without
    // a matching second unit only these seven bytes are consumed, so whatever follows is read on
    // its own.
    if (*first >= 0xD800 && *first <= 0xDBFF) {
        const auto second = unit(i + 7);
        if (second && *second >= 0xDC00 && *second <= 0xDFFF)
            return Escaped{0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00), 14};
    }
    if (*first >= 0xD800 && *first <= 0xDFFF) return Escaped{0xFFFD, 7};  // half a pair
    return Escaped{*first, 7};
}

// XML's character references: the five named ones, "&#N;" and "&#xH;".
std::optional<Escaped> xmlReference(std::string_view text, std::size_t i) {
    static constexpr struct {
        std::string_view name;
        char32_t cp;
    } named[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto& reference : named) {
        if (text.substr(i, reference.name.size()) == reference.name) return Escaped{reference.cp, reference.name.size()};
    }
    const std::size_t end = text.find(';', i);
    // The limit of ten bytes before the ';' keeps a stray "&#" from pairing with a distant
    // semicolon, and keeps the number small enough for digitsValue.
    if (text.substr(i, 2) != "&#" || end == std::string_view::npos || end - i > 10) return std::nullopt;
    const bool hex = text.substr(i, 3) == "&#x";
    const std::size_t start = i + (hex ? 3 : 2);
    const auto value = digitsValue(text.substr(start, end - start), hex ? 16 : 10);
    if (!value) return std::nullopt;
    // A number that is no Unicode scalar value still consumes the whole reference but yields
    // U+FFFD. "&#x41;" gives 65 with a length of 6.
    const bool valid = *value <= 0x10FFFF && !(*value >= 0xD800 && *value <= 0xDFFF);
    return Escaped{valid ? *value : 0xFFFD, end + 1 - i};
}

// The string of a CLIXML <S> element, unescaped.
std::string unescapeClixml(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        // Decoded characters are never scanned again, so "&amp;lt;" becomes "&lt;" and
        // "_x005F_x000A_" becomes the literal "_x000A_". An '&' that begins no known reference is
        // copied as it stands.
        auto escaped = utf16Escape(text, i);
        if (!escaped && text[i] == '&') escaped = xmlReference(text, i);
        if (escaped) {
            appendUtf8(out, escaped->cp);
            i += escaped->length;
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

// The strings of the S="Error" records of a CLIXML document, in order; an unfinished record
// at the end is left out.
std::string clixmlErrors(std::string_view xml) {
    constexpr std::string_view open = "<S S=\"Error\">", close = "</S>";
    std::string out;
    for (std::size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at)) {
        const std::size_t start = at + open.size();
        const std::size_t end = xml.find(close, start);
        if (end == std::string_view::npos) break;
        out += unescapeClixml(xml.substr(start, end - start));
        // Moves past the closing tag so that the next search starts after this record. Records are
        // joined with nothing between them; line breaks come from the escapes inside their
        // strings.
        at = end + close.size();
    }
    return out;
}

}  // namespace

Error childError(std::string_view program, const platform::ChildOutcome& outcome) {
    using Kind = platform::ChildOutcome::Kind;
    // The meaning of `status` depends on the kind: an exit code, a signal number, or the time
    // limit in seconds.
    switch (outcome.kind) {
        case Kind::exited:
            if (outcome.status == 0) return {};
            return Error(exitStatusText(outcome.status));
        case Kind::notFound:
            return Error("exec: \"" + std::string(program) +
                         "\": executable file not found in %PATH%");
        case Kind::startFailed:
            return Error(startFailureText(outcome.failure));
        case Kind::signalled:
            return Error("signal: " + std::to_string(outcome.status));
        case Kind::timedOut:
            return Error(platform::notEndedWithin(program, std::chrono::seconds(outcome.status)) +
                         " and was ended");
    }
    return Error("unknown child outcome");
}

RunResult run(std::string_view program, const std::vector<std::string>& args,
              std::optional<std::chrono::seconds> limit) {
    platform::ChildOutcome outcome = platform::runChild(program, args, limit);
    Error error = childError(program, outcome);
    // The output is returned even when `error` is set, so what a failed child wrote is not lost.
    return {std::move(outcome.output), std::move(error)};
}

Error launch(const std::string& path, const std::string& folder) {
    // Reports only a failure to start; how the program ends later is not seen here.
    if (const auto failure = platform::launchDetached(path, folder)) return Error(startFailureText(*failure));
    return {};
}

std::string childOutputText(std::string_view raw, Decoder decode) {
    // The choice is made for the whole output: a single invalid sequence sends all of it through
    // `decode`.
    const std::string text = validUtf8(raw) ? std::string(raw) : decode(raw);
    constexpr std::string_view marker = "#< CLIXML";
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) return text;
    // With "warn" before the marker and one error record holding "bad_x000A_" after it, the result
    // is "warnbad" and a line feed. With no error record, only the text before the marker remains.
    return text.substr(0, at) + clixmlErrors(std::string_view(text).substr(at + marker.size()));
}

}  // namespace quillmere
