// Small Unicode helpers over UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// Decodes one code point at s[i]; returns its length in bytes, or 0 when the bytes there
// are not a valid UTF-8 sequence (overlong forms and surrogates included).
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp);

// Unicode simple case folding of one code point.
char32_t simpleFold(char32_t c);

// Equal under simple case folding, character by character, with the same number of
// characters. Invalid bytes compare as themselves.
bool equalFold(std::string_view a, std::string_view b);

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
