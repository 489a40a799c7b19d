#include <algorithm>
#include <array>
#include <cstdint>

#include "text.h"

namespace quillmere {
namespace {

struct FoldPair {
    char32_t from;
    char32_t to;
};

constexpr FoldPair foldTable[] = {
#include "casefold_table.inc"
};

}  // namespace

std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = at(i);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char b = at(i + k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    return len;
}

Utf8Char frontUtf8(std::string_view text) {
    char32_t cp = 0;
    const std::size_t len = decodeUtf8(text, 0, cp);
    if (len == 0) return {0xFFFD, text.substr(0, 1), false};
    return {cp, text.substr(0, len), true};
}

char32_t simpleFold(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    const auto* end = std::end(foldTable);
    const auto* it = std::lower_bound(std::begin(foldTable), end, c,
                                      [](const FoldPair& p, char32_t v) { return p.from < v; });
    return (it != end && it->from == c) ? it->to : c;
}

bool equalFold(std::string_view a, std::string_view b) {
    Utf8Chars::iterator i = Utf8Chars(a).begin(), j = Utf8Chars(b).begin();
    for (; i != std::default_sentinel && j != std::default_sentinel; ++i, ++j) {
        const Utf8Char ca = *i, cb = *j;
        if (!ca.valid || !cb.valid) {
            // An invalid byte is one character that only equals the same byte.
            if (ca.valid != cb.valid || ca.bytes != cb.bytes) return false;
        } else if (simpleFold(ca.cp) != simpleFold(cb.cp)) {
            return false;
        }
    }
    return i == std::default_sentinel && j == std::default_sentinel;
}

bool containsLowerAscii(std::string_view text, std::string_view asciiNeedle) {
    // Only ASCII can match an ASCII needle. Besides A-Z, two characters lower-case to ASCII:
    // U+0130 (C4 B0, to i) and U+212A KELVIN SIGN (E2 84 AA, to k). Every other byte of 0x80 and
    // above belongs to no match. Neither C4 nor E2 is a continuation byte, so wherever one of
    // these sequences or an ASCII byte stands, a character begins: the text is matched in place,
    // with no lower-cased copy of it. config.txt is searched on every status request, so the
    // loop stays small: one table look-up per byte, the two sequences only where a byte of
    // 0x80 and above stands.
    const auto* const end = reinterpret_cast<const unsigned char*>(text.data() + text.size());
    // Where the match of the needle that begins at `at` ends, or nullptr.
    const auto matchAt = [&](const unsigned char* at) -> const unsigned char* {
        for (const char n : asciiNeedle) {
            if (at == end) return nullptr;
            const unsigned char want = asciiLower[static_cast<unsigned char>(n)];
            if (asciiLower[*at] == want) {  // never true for a byte of 0x80 and above
                ++at;
                continue;
            }
            const std::size_t left = static_cast<std::size_t>(end - at);
            if (want == 'i' && left >= 2 && at[0] == 0xC4 && at[1] == 0xB0)
                at += 2;
            else if (want == 'k' && left >= 3 && at[0] == 0xE2 && at[1] == 0x84 && at[2] == 0xAA)
                at += 3;
            else
                return nullptr;
        }
        return at;
    };
    if (asciiNeedle.empty()) return true;
    for (auto* start = reinterpret_cast<const unsigned char*>(text.data()); start != end; ++start)
        if (matchAt(start)) return true;
    return false;
}

std::u16string toUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (const Utf8Char c : Utf8Chars(utf8)) {
        char32_t cp = c.cp;  // U+FFFD for an invalid byte
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

bool validUtf8(std::string_view text) {
    for (const Utf8Char c : Utf8Chars(text))
        if (!c.valid) return false;
    return true;
}

std::string replaceInvalidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const Utf8Char c : Utf8Chars(text)) {
        if (c.valid) out.append(c.bytes);
        else appendUtf8(out, c.cp);  // U+FFFD
    }
    return out;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace quillmere
