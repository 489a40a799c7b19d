// The JSON text of every answer, and the strict reader of request bodies.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"

namespace quillmere {

struct JsonMember;
using JsonObject = std::vector<JsonMember>;
using JsonArray = std::vector<JsonObject>;

// A number with a fraction (a level in dB), written with at most 4 decimals.
struct JsonDecimal {
    double value = 0;
};

// Whether a byte of a text needs care on its way into JSON: one to escape (a control character,
// ", \, &, < or >) or one of 0x80 and above, which begins a sequence to check.
constexpr bool jsonNeedsCare(unsigned char b) {
    return b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '&' || b == '<' || b == '>';
}

// A string literal as a member value, with whether it goes into the text as it stands (no byte
// of it needs care), as the compiler finds.
struct JsonLiteral {
    std::string_view text;
    bool plain = false;
};

// One member value of an answer: a text, a signed 64-bit integer, a boolean, a number with a
// fraction or an array of objects. A string literal is kept as a view of itself, any other text
// as a string of its own.
class JsonValue {
public:
    // Defined below, once JsonMember is complete: clang instantiates the variant's constructors,
    // and with them the array's, where they are defined.
    consteval JsonValue(const char* text);
    JsonValue(std::string text);
    JsonValue(bool flag);
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    JsonValue(T number);
    JsonValue(JsonDecimal number);
    JsonValue(JsonArray objects);

    using Variant = std::variant<JsonLiteral, std::string, std::int64_t, bool, JsonDecimal, JsonArray>;
    const Variant& get() const { return value_; }
    Variant& get() { return value_; }

private:
    Variant value_;
};

// A member's name: a string literal of the system's own, of ASCII letters and digits alone, as
// the compiler checks; so it goes into the text as it stands, with nothing to escape.
class JsonKey {
public:
    consteval JsonKey(const char* text) : text_(text) {
        for (char c : text_)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
                throw "a JSON key takes ASCII letters and digits alone";
    }
    std::string_view view() const { return text_; }

private:
    std::string_view text_;
};

struct JsonMember {
    JsonKey key;
    JsonValue value;
};

consteval JsonValue::JsonValue(const char* text) : value_(JsonLiteral{text, true}) {
    for (char c : std::string_view(text))
        if (jsonNeedsCare(static_cast<unsigned char>(c))) value_ = JsonLiteral{text, false};
}
inline JsonValue::JsonValue(std::string text) : value_(std::move(text)) {}
inline JsonValue::JsonValue(bool flag) : value_(flag) {}
template <std::integral T>
    requires(!std::same_as<T, bool>)
JsonValue::JsonValue(T number) : value_(static_cast<std::int64_t>(number)) {}
inline JsonValue::JsonValue(JsonDecimal number) : value_(number) {}
inline JsonValue::JsonValue(JsonArray objects) : value_(std::move(objects)) {}

// Compact JSON text with the members of every object in ascending byte order of their keys,
// followed by one line feed. &, <, >, control characters, U+2028 and U+2029 are escaped; each byte that
// is not part of valid UTF-8 becomes \ufffd.
std::string jsonText(JsonObject object);

// A number with at most 4 decimals, correctly rounded, trailing zeros and a bare point dropped,
// never "-0": -6, -6.5, 3.5218, 0.
std::string decimalText(double value);

// Appends s as a quoted JSON string with the escapes above.
void appendJsonString(std::string& out, std::string_view s);

// A field of a request record: its JSON name and where its value goes.
struct JsonField {
    std::string_view name;
    std::variant<std::string*, std::int64_t*> target;
};

// Reads the first JSON value of body into the fields: an object whose keys match the
// names (exactly, else without regard to letter case) or null; null members leave their
// field alone; text fields take strings only, integer fields integer literals that fit
// 64 bits. Anything but blanks after the value gives "unexpected data".
Error decodeJson(std::string_view body, std::span<const JsonField> fields);

}  // namespace quillmere
