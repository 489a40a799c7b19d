/*
 * Checks JSON writing and reading against exact text. On the writing side, jsonText turns members
 * into one line, while decimalText and appendJsonString are also tested alone because numbers and
 * strings have their own rules. On the reading side, decodeBoth runs decodeJson into a Decoded
 * whose starting values show which fields the input left alone.
 */
#include <gtest/gtest.h>

#include <array>

#include "json.h"

namespace quillmere {
namespace {

TEST(JsonText, CompactSortedWithLineFeed) {
    EXPECT_EQ(jsonText({{"error", "Pairing required"}}), "{\"error\":\"Pairing required\"}\n");
    EXPECT_EQ(jsonText({{"error", "Not found"}}), "{\"error\":\"Not found\"}\n");
    // Members come out ordered by name, not as listed: version, gain, scope, configured becomes
    // configured, gain, scope, version.
    EXPECT_EQ(jsonText({{"version", "1.0"}, {"gain", 130}, {"scope", "Equalizer APO output devices"},
                        {"configured", true}}),
              "{\"configured\":true,\"gain\":130,\"scope\":\"Equalizer APO output devices\","
              "\"version\":\"1.0\"}\n");
    EXPECT_EQ(jsonText({{"gain", -5}, {"configured", false}}), "{\"configured\":false,\"gain\":-5}\n");
    EXPECT_EQ(jsonText({}), "{}\n");
}

TEST(JsonText, TextsLongerThanTheWriteBufferStayWhole) {
    // Written in pieces through a fixed buffer: texts around and beyond its size, with an
    // escape where a piece would end.
    for (const std::size_t n : {0u, 250u, 255u, 256u, 600u}) {
        // With n = 250, the six characters before the text and the 250 a's make 256 bytes, so the
        // escape for "<" starts right after them. With n = 0 the escape stands alone.
        const std::string a(n, 'a'), b(n, 'b');
        EXPECT_EQ(jsonText({{"k", a + "<" + b}, {"z", a}}),
                  "{\"k\":\"" + a + "\\u003c" + b + "\",\"z\":\"" + a + "\"}\n")
            << n;
    }
}

TEST(JsonText, DecimalsAtMostFourPlacesWithoutTrailingZerosOrMinusZero) {
    // Rounding to four places comes before zeros and sign are dropped: -0.99996 becomes -1.0000
    // and then -1, and -0.00004 becomes -0.0000 and then 0. 100000.5 must keep its half, which six
    // significant digits would lose.
    static const struct {
        double in;
        const char* out;
    } cases[] = {
        {-6, "-6"},          {-6.5, "-6.5"},      {6.020599913279624, "6.0206"}, {3.5218, "3.5218"},
        {0.1, "0.1"},        {-0.00004, "0"},     {-0.0, "0"},                    {0.00007, "0.0001"},
        {-12.25, "-12.25"},  {120, "120"},        {-0.99996, "-1"},               {1e-9, "0"},
        {100000.5, "100000.5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decimalText(c.in), c.out) << c.in;
        EXPECT_EQ(jsonText({{"preamp", JsonDecimal{c.in}}}), std::string("{\"preamp\":") + c.out + "}\n");
    }
}

TEST(JsonText, ArraysOfObjectsSortTheirMembersToo) {
    EXPECT_EQ(jsonText({{"list", JsonArray{}}, {"a", 1}}), "{\"a\":1,\"list\":[]}\n");
    // Sorting applies inside each object only; the array keeps its three elements in order, the
    // empty one included.
    EXPECT_EQ(jsonText({{"z", JsonArray{{{"name", "b<"}, {"apo", true}}, {}, {{"x", JsonDecimal{-0.5}}}}},
                        {"preamp", JsonDecimal{2}}}),
              "{\"preamp\":2,\"z\":[{\"apo\":true,\"name\":\"b\\u003c\"},{},{\"x\":-0.5}]}\n");
}

TEST(JsonText, Escapes) {
    // The expected texts include the surrounding quotes. Byte 0x7f passes through raw, unlike the
    // control characters below 0x20. The literal "a\xFF" "b\xC3" is split because b is a hex digit
    // and would otherwise be read as part of the escape.
    static const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
        {"\"\\", R"("\"\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"\xED\x95\x9C\xEA\xB8\x80", "\"\xED\x95\x9C\xEA\xB8\x80\""},  // Korean as raw UTF-8
        {"a\xFF" "b\xC3", R"("a\ufffdb\ufffd")"},
        {"\xE2\x82", R"("\ufffd\ufffd")"},  // a truncated sequence: one replacement per byte
        {R"(C:\Program Files\x)", R"("C:\\Program Files\\x")"},
    };
    for (const auto& c : cases) {
        std::string out;
        appendJsonString(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

// The starting values mark a field as not written, so a missing or null member can be told from
// one that was decoded.
struct Decoded {
    std::string code = "unset";
    std::int64_t gain = -1;
    Error error;
};

Decoded decodeBoth(std::string_view body) {
    Decoded d;
    // The fields point into d, so d has to stay in place until decodeJson returns.
    const std::array fields{JsonField{"code", &d.code}, JsonField{"gain", &d.gain}};
    d.error = decodeJson(body, fields);
    return d;
}

TEST(DecodeJson, AcceptsObjectsAndNull) {
    static const struct {
        const char* body;
        const char* code;
        std::int64_t gain;
    } cases[] = {
        {R"({"code":"123","gain":150})", "123", 150},
        {"null", "unset", -1},
        {"{}", "unset", -1},
        {" \t\r\n{\"gain\":200} \r\n\t ", "unset", 200},
        {R"({"CODE":"x"})", "x", -1},
        {R"({"Gain":120})", "unset", 120},
        {R"({"code":null,"gain":null})", "unset", -1},
        {R"({"gain":101,"gain":199})", "unset", 199},
        {R"({"gain":-0})", "unset", 0},
        {R"({"gain":-9223372036854775808})", "unset", INT64_MIN},
        {R"({"code":" 01234567"})", " 01234567", -1},
        {R"({"code":"\u0030\ud83d\ude00"})", "0\xF0\x9F\x98\x80", -1},
    };
    for (const auto& c : cases) {
        Decoded d = decodeBoth(c.body);
        EXPECT_FALSE(d.error) << c.body << ": " << d.error.text();
        EXPECT_EQ(d.code, c.code) << c.body;
        EXPECT_EQ(d.gain, c.gain) << c.body;
    }
}

TEST(DecodeJson, RejectsEverythingElse) {
    // The form of a number counts, not just its value: 1e2 is refused although it equals 100. The
    // two long integers lie one step outside the std::int64_t range at either end. An unknown
    // member fails the whole body, even next to a valid gain.
    static const char* const cases[] = {
        "", "   ", "{", R"({"code":)", "\xEF\xBB\xBF{}",  // empty, unfinished, byte-order mark
        "[]", "1", "\"x\"", "true",                          // not an object
        R"({"code":1})", R"({"gain":"150"})", R"({"gain":150.5})", R"({"gain":1e2})",
        R"({"gain":true})", R"({"gain":{}})", R"({"gain":[150]})",
        R"({"gain":9223372036854775808})", R"({"gain":-9223372036854775809})",
        R"({"gain":150,"other":1})", R"({"cöde":"1"})", R"({"gain":150 /*x*/})",
        R"({"gain":0150})",
    };
    for (const char* body : cases) EXPECT_TRUE(decodeBoth(body).error) << body;
}

TEST(DecodeJson, TrailingDataIsUnexpected) {
    // What follows the first value is not parsed for a more specific error: a lone "{" or an
    // unfinished string gives the same message as a second complete object.
    for (const char* body : {"{} x", "{}{}", "null null", "{\"gain\":150} 1", "{} {",
                             "{} \"unfinished"})
        EXPECT_EQ(decodeBoth(body).error.text(), "unexpected data") << body;
}

}  // namespace
}  // namespace quillmere
