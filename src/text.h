// Small Unicode helpers over UTF-8 text.
#pragma once

#include <array>
#include <iterator>
#include <string>
#include <string_view>

namespace quillmere {

// Decodes one code point at s[i]; returns its length in bytes, or 0 when the bytes there
// are not a valid UTF-8 sequence (overlong forms and surrogates included).
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp);

// One character of UTF-8 text: its code point and its bytes; where the bytes are no valid
// sequence, that one byte alone, with valid false and code point U+FFFD.
struct Utf8Char {
    char32_t cp = 0;
    std::string_view bytes;
    bool valid = true;
};

// Reads the character at the front of text, which must not be empty.
Utf8Char frontUtf8(std::string_view text);

// The characters of UTF-8 text in order, each byte of an invalid sequence one of its own:
// for (const Utf8Char c : Utf8Chars(text)) ...
class Utf8Chars {
public:
    explicit Utf8Chars(std::string_view text) : text_(text) {}

    class iterator {
    public:
        explicit iterator(std::string_view rest) : rest_(rest) {
            if (!rest_.empty()) current_ = frontUtf8(rest_);
        }
        const Utf8Char& operator*() const { return current_; }
        iterator& operator++() {
            rest_.remove_prefix(current_.bytes.size());
            if (!rest_.empty()) current_ = frontUtf8(rest_);
            return *this;
        }
        bool operator==(std::default_sentinel_t) const { return rest_.empty(); }

    private:
        std::string_view rest_;
        Utf8Char current_;
    };

    iterator begin() const { return iterator(text_); }
    std::default_sentinel_t end() const { return {}; }

private:
    std::string_view text_;
};

// Unicode simple case folding of one code point.
char32_t simpleFold(char32_t c);

// Equal under simple case folding, character by character, with the same number of
// characters. Invalid bytes compare as themselves.
bool equalFold(std::string_view a, std::string_view b);

// Each byte with A-Z lower-cased; every other byte, 0x80 and above included, stays itself. A
// table, as the comparisons that use it run for every request.
inline constexpr auto asciiLower = [] {
    std::array<unsigned char, 256> table{};
    for (int b = 0; b < 256; ++b) table[b] = static_cast<unsigned char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
    return table;
}();

// True when the ASCII needle occurs in text with both lower-cased by the Unicode simple
// lower-case mapping. Bytes that are not valid UTF-8 never take part in a match.
bool containsLowerAscii(std::string_view text, std::string_view asciiNeedle);

// True when every byte belongs to a valid UTF-8 sequence.
bool validUtf8(std::string_view text);

// The text with each byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view text);

// Appends the UTF-8 form of a code point.
void appendUtf8(std::string& out, char32_t cp);

// UTF-16 code units of UTF-8 text (above U+FFFF as surrogate pairs); each byte that is not
// part of a valid sequence becomes U+FFFD.
std::u16string toUtf16(std::string_view utf8);

}  // namespace quillmere
