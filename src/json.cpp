/*
 * Writes answer objects as JSON text and reads request bodies into fields that the caller owns.
 * For writing, jsonText sorts and walks the members recursively and sends each piece through one
 * TextSink, whose last bytes reach the string only at flush. For reading, decodeJson drives
 * Boost.JSON's basic_parser, which calls RecordHandler for each key and value it meets. A key
 * selects the field and the next value is stored through that field's pointer at once, so fields
 * met before an error keep their new values.
 */
#include "json.h"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
// The parts of Boost.JSON's compiled sources that the parser uses, and nothing more: the whole
// library (src.hpp) would bring its stream input and output, and with them all of the C++
// locale machinery, into the program.
#include <boost/json/detail/impl/default_resource.ipp>
#include <boost/json/detail/impl/except.ipp>
#include <boost/json/detail/impl/shared_resource.ipp>  // its type information, for UBSan
#include <boost/json/detail/impl/stack.ipp>
#include <boost/json/impl/error.ipp>
#include <charconv>
#include <cmath>
#include <cstring>

#include "text.h"

namespace quillmere {

namespace {

// Bytes that are escaped or begin a sequence to be checked, one entry per byte value.
constexpr auto careTable = [] {
    std::array<bool, 256> care{};
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never reach 256.
    for (int b = 0; b < 256; ++b) care[b] = jsonNeedsCare(static_cast<unsigned char>(b));
    return care;
}();

// The cast matters where char is signed: byte 0xE2 would otherwise index at -30.
bool needsCare(char c) { return careTable[static_cast<unsigned char>(c)]; }

// Appends to a string through a buffer on the stack, moved over whenever it fills and by flush()
// at the end: an answer is written in many small pieces, each of which would otherwise be a call
// that checks the string's room.
class TextSink {
public:
    explicit TextSink(std::string& out) : out_(out) {}
    // A copy would hold the same pending bytes and append them a second time.
    TextSink(const TextSink&) = delete;
    TextSink& operator=(const TextSink&) = delete;

    void put(char c) {
        if (used_ == sizeof buffer_) flush();
        buffer_[used_++] = c;
    }
    void put(std::string_view piece) {
        // With 250 bytes pending, a piece of 10 does not fit in the 6 left, so the buffer is
        // emptied first and the piece starts a new one. A piece of 300 goes straight to the
        // string, but only after that flush, which keeps the order.
        if (piece.size() > sizeof buffer_ - used_) {
            flush();
            if (piece.size() > sizeof buffer_) {
                out_.append(piece);
                return;
            }
        }
        std::memcpy(buffer_ + used_, piece.data(), piece.size());
        used_ += piece.size();
    }
    void flush() {
        out_.append(buffer_, used_);
        used_ = 0;
    }

private:

    std::string& out_;
    char buffer_[256];
    std::size_t used_ = 0;
};

// Alternates between runs copied whole and single characters that need a decision, so plain ASCII
// text costs one copy per run.
void putJsonString(TextSink& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.put('"');
    for (std::size_t i = 0; i < s.size();) {
        // A run of printable ASCII that needs no escape goes in at once.
        std::size_t plain = i;
        while (plain < s.size() && !needsCare(s[plain])) ++plain;
        out.put(s.substr(i, plain - i));
        i = plain;
        if (i == s.size()) break;
        const Utf8Char c = frontUtf8(s.substr(i));
        i += c.bytes.size();
        if (!c.valid) {
            out.put("\\ufffd");
            continue;
        }
        const char32_t cp = c.cp;
        switch (cp) {
            case '"': out.put("\\\""); break;
            case '\\': out.put("\\\\"); break;
            case '\b': out.put("\\b"); break;
            case '\t': out.put("\\t"); break;
            case '\n': out.put("\\n"); break;
            case '\f': out.put("\\f"); break;
            case '\r': out.put("\\r"); break;
            // JSON allows these two separators raw, but older JavaScript ends a line at them
            // inside a string literal.
            case 0x2028: out.put("\\u2028"); break;
            case 0x2029: out.put("\\u2029"); break;
            default:
                if (cp < 0x20 || cp == '&' || cp == '<' || cp == '>') {
                    out.put("\\u00");
                    out.put(hex[cp >> 4]);
                    out.put(hex[cp & 0xF]);
                } else {
                    out.put(c.bytes);
                }
        }
    }
    out.put('"');
}

}  // namespace

// What out already holds is kept. s must not be a view into out, since an append may move its
// storage while s is still being read.
void appendJsonString(std::string& out, std::string_view s) {
    TextSink sink(out);
    putJsonString(sink, s);
    sink.flush();
}

std::string decimalText(double value) {
    if (!std::isfinite(value)) return "0";  // JSON has no such number; no caller makes one
    char buf[400];  // room for any double in fixed form
    // The largest double has 309 integer digits, so with sign, point and 4 decimals it takes 315
    // of the 400 bytes, and the error code needs no check.
    auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 4).ptr;
    std::string text(buf, end);
    // 3.5 arrives as "3.5000" and leaves as "3.5"; -6 goes from "-6.0000" through "-6." to "-6".
    // The test for a point keeps the loop from eating the zeros of a whole number such as "100".
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    // A small negative value rounds to this: -0.00001 gives "-0.0000", trimmed to "-0".
    if (text == "-0") text = "0";
    return text;
}

namespace {

// Sorts the caller's object in place, and recurses for the objects of an array, so nested members
// are ordered too. Members with equal keys are all written.
void putObject(TextSink& out, JsonObject& object) {
    const auto byKey = [](const JsonMember& a, const JsonMember& b) { return a.key.view() < b.key.view(); };
    // Members already in order are left where they are, which saves moving their values.
    if (!std::is_sorted(object.begin(), object.end(), byKey)) std::sort(object.begin(), object.end(), byKey);
    out.put('{');
    bool first = true;
    for (JsonMember& member : object) {
        if (!first) out.put(',');
        first = false;
        out.put('"');
        out.put(member.key.view());
        out.put("\":");
        std::visit(
            [&](auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, JsonLiteral>) {
                    if (v.plain) {
                        out.put('"');
                        out.put(v.text);
                        out.put('"');
                    } else {
                        putJsonString(out, v.text);
                    }
                } else if constexpr (std::is_same_v<T, std::string>) {
                    putJsonString(out, v);
                } else if constexpr (std::is_same_v<T, bool>) {
                    out.put(v ? "true" : "false");
                } else if constexpr (std::is_same_v<T, JsonDecimal>) {
                    out.put(decimalText(v.value));
                } else if constexpr (std::is_same_v<T, JsonArray>) {
                    out.put('[');
                    for (std::size_t i = 0; i < v.size(); ++i) {
                        if (i > 0) out.put(',');
                        putObject(out, v[i]);
                    }
                    out.put(']');
                } else {
                    // Only the 64-bit integer is left for this branch; its longest text,
                    // -9223372036854775808, takes 20 bytes.
                    char buf[24];
                    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
                    out.put(std::string_view(buf, static_cast<std::size_t>(end - buf)));
                }
            },
            member.value.get());
    }
    out.put('}');
}

}  // namespace

std::string jsonText(JsonObject object) {
    std::string out;
    TextSink sink(out);
    putObject(sink, object);
    sink.put('\n');
    // TextSink has no destructor that flushes, so without this call the end of the answer would be
    // lost.
    sink.flush();
    return out;
}

namespace {

using boost::json::error_code;
using boost::json::string_view;

// SAX handler that accepts an object of known scalar fields, or null, and nothing else.
class RecordHandler {
public:
    // basic_parser requires these four limits of its handler. The largest size_t sets no bound, so
    // limiting the body's size is left to the caller.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // The span is kept, not copied: the fields and their targets must outlive the parse.
    explicit RecordHandler(std::span<const JsonField> fields) : fields_(fields) {}

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    // Failing at the opening bracket stops the parser, so no array element is ever seen.
    bool on_array_begin(error_code& ec) { return fail(ec); }
    bool on_array_end(std::size_t, error_code& ec) { return fail(ec); }
    bool on_object_begin(error_code& ec) {
        // depth_ is thus only 0 or 1: {"a":{"b":1}} fails at its second brace.
        if (depth_ != 0) return fail(ec);  // nested objects are never a field's value
        depth_ = 1;
        return true;
    }
    bool on_object_end(std::size_t, error_code&) {
        depth_ = 0;
        return true;
    }
    // The parser may deliver a string in several parts, for instance around an escape; they gather
    // in text_ until on_string brings the last one.
    bool on_string_part(string_view s, std::size_t, error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code& ec) {
        text_.append(s.data(), s.size());
        // At depth 0 the string is the whole document, which is not a record.
        if (depth_ == 0 || current_ == nullptr) return fail(ec);
        auto* const* target = std::get_if<std::string*>(&current_->target);
        if (target == nullptr) return fail(ec);
        **target = std::move(text_);
        // A moved-from string has no specified content, and the next key or text appends to this
        // one.
        text_.clear();
        return true;
    }
    bool on_key_part(string_view s, std::size_t, error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    // An unknown key ends the parse. A known one stays in current_ for the value callback that
    // follows; a repeated key selects the same field again, so its last non-null value wins.
    bool on_key(string_view s, std::size_t, error_code& ec) {
        text_.append(s.data(), s.size());
        current_ = match(text_);
        text_.clear();
        return current_ != nullptr || fail(ec);
    }
    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t v, string_view, error_code& ec) {
        if (depth_ == 0 || current_ == nullptr) return fail(ec);
        auto* const* target = std::get_if<std::int64_t*>(&current_->target);
        if (target == nullptr) return fail(ec);
        **target = v;
        return true;
    }
    // The parser comes here only for integers above the signed range, such as 9223372036854775808.
    bool on_uint64(std::uint64_t, string_view, error_code& ec) { return fail(ec); }
    // Numbers with a fraction or exponent arrive here, so 1.0 and 1e3 are refused for an integer
    // field.
    bool on_double(double, string_view, error_code& ec) { return fail(ec); }
    bool on_bool(bool, error_code& ec) { return fail(ec); }
    bool on_null(error_code&) { return true; }  // leaves the field (or the record) unchanged
    bool on_comment_part(string_view, error_code& ec) { return fail(ec); }
    bool on_comment(string_view, error_code& ec) { return fail(ec); }

private:
    // A callback that returns false must also set the error code, as the parser reports that code
    // to its caller.
    static bool fail(error_code& ec) {
        ec = boost::json::error::syntax;
        return false;
    }

    const JsonField* match(std::string_view key) const {
        // The exact pass comes first so that, with fields "id" and "ID", the key "ID" finds its
        // own field and not the first that matches without case. A key "Id" takes whichever is
        // listed first.
        for (const JsonField& f : fields_)
            if (f.name == key) return &f;
        for (const JsonField& f : fields_)
            if (equalFold(f.name, key)) return &f;
        return nullptr;
    }

    std::span<const JsonField> fields_;
    const JsonField* current_ = nullptr;
    std::string text_;
    int depth_ = 0;
};

// These four are the only whitespace characters JSON has.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

Error decodeJson(std::string_view body, std::span<const JsonField> fields) {
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;  // such a text simply never matches
    boost::json::basic_parser<RecordHandler> parser(options, fields);
    error_code ec;
    // The false says that no more input follows, so a body cut off midway is an error and not a
    // pause. Parsing stops after the first value, and used tells how far it got.
    const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
    if (ec) return Error("invalid JSON: " + ec.message());
    if (!parser.done()) return Error("invalid JSON: incomplete value");
    // Catches a second value, as in {}{}, which the parser leaves unread.
    for (char c : body.substr(used))
        if (!isBlank(c)) return Error("unexpected data");
    return {};
}

}  // namespace quillmere
