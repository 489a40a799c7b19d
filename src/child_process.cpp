#include "child_process.h"

#include <cstdio>
#include <optional>

#include "text.h"

namespace quillmere {

std::string windowsCommandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& arg : argv) {
        if (!line.empty()) line.push_back(' ');
        const bool enclose = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
        if (enclose) line.push_back('"');
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                // Backslashes before a quote are doubled, and the quote gets one of its own.
                line.append(backslashes * 2 + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            backslashes = 0;
            line.push_back(c);
        }
        // Backslashes at the end of an enclosed argument would escape the closing quote.
        line.append(enclose ? backslashes * 2 : backslashes, '\\');
        if (enclose) line.push_back('"');
    }
    return line;
}

std::string exitStatusText(std::uint32_t status) {
    char buf[40];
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

// The value of hex digits, or nothing when one is not a hex digit.
std::optional<unsigned> hexValue(std::string_view digits) {
    unsigned value = 0;
    for (const char c : digits) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

// The UTF-16 unit of an "_xHHHH_" escape at text[i], if one stands there.
std::optional<char16_t> escapedUnit(std::string_view text, std::size_t i) {
    if (text.size() - i < 7 || text.substr(i, 2) != "_x" || text[i + 6] != '_') return std::nullopt;
    const auto value = hexValue(text.substr(i + 2, 4));
    if (!value) return std::nullopt;
    return static_cast<char16_t>(*value);
}

// The string of a CLIXML <S> element: XML's character references, and PowerShell's
// "_xHHHH_" escapes of UTF-16 units (line breaks, control characters, a literal "_x").
std::string unescapeClixml(std::string_view text) {
    static constexpr struct {
        std::string_view name;
        char c;
    } entities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (const auto unit = escapedUnit(text, i)) {
            char32_t cp = *unit;
            i += 7;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                const auto low = escapedUnit(text, i);
                if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                    i += 7;
                }
            }
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
            appendUtf8(out, cp);
            continue;
        }
        if (text[i] == '&') {
            bool known = false;
            for (const auto& entity : entities) {
                if (text.substr(i, entity.name.size()) == entity.name) {
                    out.push_back(entity.c);
                    i += entity.name.size();
                    known = true;
                    break;
                }
            }
            const std::size_t end = text.find(';', i);
            if (!known && text.substr(i, 2) == "&#" && end != std::string_view::npos) {
                const bool hex = text.substr(i, 3) == "&#x";
                const std::string_view digits = text.substr(i + (hex ? 3 : 2), end - i - (hex ? 3 : 2));
                std::optional<unsigned> value;
                if (hex) {
                    if (!digits.empty() && digits.size() <= 6) value = hexValue(digits);
                } else if (!digits.empty() && digits.size() <= 7 &&
                           digits.find_first_not_of("0123456789") == std::string_view::npos) {
                    value = static_cast<unsigned>(std::stoul(std::string(digits)));
                }
                if (value) {
                    const bool valid = *value <= 0x10FFFF && !(*value >= 0xD800 && *value <= 0xDFFF);
                    appendUtf8(out, valid ? static_cast<char32_t>(*value) : 0xFFFD);
                    i = end + 1;
                    known = true;
                }
            }
            if (known) continue;
        }
        out.push_back(text[i++]);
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
        at = end + close.size();
    }
    return out;
}

}  // namespace

Error childError(std::string_view program, const platform::ChildOutcome& outcome) {
    using Kind = platform::ChildOutcome::Kind;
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
    }
    return Error("unknown child outcome");
}

RunResult run(std::string_view program, const std::vector<std::string>& args) {
    platform::ChildOutcome outcome = platform::runChild(program, args);
    Error error = childError(program, outcome);
    return {std::move(outcome.output), std::move(error)};
}

Error launch(const std::string& path, const std::string& folder) {
    if (const auto failure = platform::launchDetached(path, folder)) return Error(startFailureText(*failure));
    return {};
}

std::string childOutputText(std::string_view raw, Decoder decode) {
    const std::string text = validUtf8(raw) ? std::string(raw) : decode(raw);
    constexpr std::string_view marker = "#< CLIXML";
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) return text;
    return text.substr(0, at) + clixmlErrors(std::string_view(text).substr(at + marker.size()));
}

}  // namespace quillmere
