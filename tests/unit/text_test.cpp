#include <gtest/gtest.h>

#include "text.h"

namespace quillmere {
namespace {

TEST(EqualFold, SimpleCaseFoldingPerCharacter) {
    static const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {R"(C:\Users\Demo\AppData)", R"(c:\users\DEMO\appdata)", true},
        {"\xC3\x84rger", "\xC3\xA4RGER", true},        // Ä / ä
        {"\xCE\xA3", "\xCF\x83", true},                // Σ / σ
        {"\xCF\x82", "\xCF\x83", true},                // final sigma folds to σ
        {"\xE2\x84\xAA", "k", true},                   // KELVIN SIGN folds to k
        {"stra\xC3\x9F" "e", "STRASSE", false},        // ß is one character, SS two
        {"abc", "abcd", false},
        {"a\xFF", "a\xFF", true},
        {"a\xFF", "a\xFE", false},
    };
    for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(ContainsLowerAscii, MatchesCharactersThatLowerCaseToTheNeedle) {
    using namespace std::string_view_literals;
    static const struct {
        std::string_view text;
        bool found;
    } cases[] = {
        {"xxKIT"sv, true},
        {"\xE2\x84\xAAit"sv, true},           // KELVIN SIGN lower-cases to k
        {"K\xC4\xB0T"sv, true},                // U+0130 lower-cases to i
        {"k\xC4\xB1t"sv, false},               // U+0131 (dotless i) stays itself
        {"kkiKit"sv, true},                     // a match after a partial one
        {"\xC4kit\xE2\x84"sv, true},           // invalid bytes around the match
        {"\xE2\x84kit"sv, true},                // a cut sequence before it
        {"\xF0\x9F\x84\xAAit"sv, false},       // the tail of U+1F12A is no KELVIN SIGN
        {"ki\0t"sv, false},
        {"ki"sv, false},
        {""sv, false},
    };
    for (const auto& c : cases) EXPECT_EQ(containsLowerAscii(c.text, "Kit"), c.found) << c.text;
}

TEST(DecodeUtf8, RejectsOverlongAndSurrogates) {
    char32_t cp = 0;
    EXPECT_EQ(decodeUtf8("\xE2\x80\xA8", 0, cp), 3u);
    EXPECT_EQ(cp, 0x2028u);
    EXPECT_EQ(decodeUtf8("\xF0\x9F\x98\x80", 0, cp), 4u);
    EXPECT_EQ(cp, 0x1F600u);
    EXPECT_EQ(decodeUtf8("\xC0\xAF", 0, cp), 0u);
    EXPECT_EQ(decodeUtf8("\xED\xA0\x80", 0, cp), 0u);
    EXPECT_EQ(decodeUtf8("\xE2\x80", 0, cp), 0u);
    EXPECT_EQ(decodeUtf8("\xF4\x90\x80\x80", 0, cp), 0u);
}

TEST(Utf8Chars, EachByteOfABadSequenceIsACharacterOfItsOwn) {
    // a, 0xFF, €, then € cut short after two of its three bytes, then 😀.
    const std::string_view text = "a\xFF\xE2\x82\xAC\xE2\x82\xF0\x9F\x98\x80";
    static const struct {
        char32_t cp;
        std::string_view bytes;
        bool valid;
    } expected[] = {
        {'a', "a", true},
        {0xFFFD, "\xFF", false},
        {0x20AC, "\xE2\x82\xAC", true},
        {0xFFFD, "\xE2", false},
        {0xFFFD, "\x82", false},
        {0x1F600, "\xF0\x9F\x98\x80", true},
    };
    std::size_t n = 0;
    for (const Utf8Char c : Utf8Chars(text)) {
        ASSERT_LT(n, std::size(expected));
        EXPECT_EQ(c.cp, expected[n].cp) << n;
        EXPECT_EQ(c.bytes, expected[n].bytes) << n;
        EXPECT_EQ(c.valid, expected[n].valid) << n;
        ++n;
    }
    EXPECT_EQ(n, std::size(expected));
    for (const Utf8Char c : Utf8Chars("")) ADD_FAILURE() << "a character in empty text: " << c.bytes;
}

}  // namespace
}  // namespace quillmere
