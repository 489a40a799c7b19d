#include "harness.h"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bridge.h"
#include "eapo_config.h"
#include "hook_install.h"
#include "serve_bytes.h"
#include "json.h"
#include "text.h"

namespace quillmere::fuzz {

namespace {

bool fail(const char* what, std::string_view input, std::string_view detail = {}) {
    std::fprintf(stderr, "invariant broken: %s\n-- input (%zu bytes) --\n%.*s\n", what, input.size(),
                 static_cast<int>(std::min<std::size_t>(input.size(), 2000)), input.data());
    if (!detail.empty())
        std::fprintf(stderr, "-- detail --\n%.*s\n",
                     static_cast<int>(std::min<std::size_t>(detail.size(), 4000)), detail.data());
    return false;
}

// ---- decode ----------------------------------------------------------------------------

enum class Field { none, code, gain };

Field fieldFor(std::string_view key) {
    if (key == "code") return Field::code;
    if (key == "gain") return Field::gain;
    if (equalFold(key, "code")) return Field::code;
    if (equalFold(key, "gain")) return Field::gain;
    return Field::none;
}

// The top-level members of a document in the order written, duplicates included (a parsed
// boost::json::object keeps only one of each key).
struct Member {
    enum Kind { other, string, integer, null } kind = other;
    std::string key;
    std::string text;
    std::int64_t number = 0;
};

class MemberRecorder {
public:
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    using ec_t = boost::json::error_code;
    using sv_t = boost::json::string_view;

    bool topObject = false;
    bool topNull = false;
    std::vector<Member> members;

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_object_begin(ec_t&) { return open(depth_ == 0 ? &topObject : nullptr); }
    bool on_object_end(std::size_t, ec_t&) { return --depth_, true; }
    bool on_array_begin(ec_t&) { return open(nullptr); }
    bool on_array_end(std::size_t, ec_t&) { return --depth_, true; }
    bool on_key_part(sv_t s, std::size_t, ec_t&) { return part(s); }
    bool on_key(sv_t s, std::size_t, ec_t&) {
        part(s);
        if (inMembers()) members.push_back({Member::other, std::move(buf_), {}, 0});
        buf_.clear();
        return true;
    }
    bool on_string_part(sv_t s, std::size_t, ec_t&) { return part(s); }
    bool on_string(sv_t s, std::size_t, ec_t&) {
        part(s);
        if (inMembers()) members.back().kind = Member::string, members.back().text = std::move(buf_);
        buf_.clear();
        return true;
    }
    bool on_number_part(sv_t, ec_t&) { return true; }
    bool on_int64(std::int64_t v, sv_t, ec_t&) {
        if (inMembers()) members.back().kind = Member::integer, members.back().number = v;
        return true;
    }
    bool on_uint64(std::uint64_t, sv_t, ec_t&) { return true; }
    bool on_double(double, sv_t, ec_t&) { return true; }
    bool on_bool(bool, ec_t&) { return true; }
    bool on_null(ec_t&) {
        if (depth_ == 0) topNull = true;
        if (inMembers()) members.back().kind = Member::null;
        return true;
    }
    bool on_comment_part(sv_t, ec_t&) { return true; }
    bool on_comment(sv_t, ec_t&) { return true; }

private:
    bool open(bool* top) {
        if (top) *top = true;
        ++depth_;
        return true;
    }
    // Directly inside the top-level object (not inside a top-level array).
    bool inMembers() const { return depth_ == 1 && topObject; }
    bool part(sv_t s) {
        if (inMembers()) buf_.append(s.data(), s.size());
        return true;
    }
    int depth_ = 0;
    std::string buf_;
};

}  // namespace

bool fuzzDecode(std::string_view input) {
    constexpr std::string_view codeBefore = "unchanged";
    constexpr std::int64_t gainBefore = -7;
    std::string code(codeBefore);
    std::int64_t gain = gainBefore;
    const std::array fields{JsonField{"code", &code}, JsonField{"gain", &gain}};
    const bool accepted = !decodeJson(input, fields);

    // What general JSON readers make of the same bytes decides what decodeJson must do:
    // accept exactly one JSON value (then only blanks) that is null or an object whose keys
    // name the fields (exactly or by case folding), with string, integer or null values to
    // match; the last non-null member for a field gives its value.
    boost::json::parse_options options;
    options.allow_invalid_utf8 = true;
    boost::json::error_code ec;
    boost::json::parse(input, ec, {}, options);
    bool shapeOk = !ec;
    MemberRecorder doc;
    if (shapeOk) {
        boost::json::basic_parser<MemberRecorder> parser(options);
        parser.write_some(false, input.data(), input.size(), ec);
        doc = std::move(parser.handler());
        shapeOk = doc.topNull || doc.topObject;
    }
    std::string expectCode(codeBefore);
    std::int64_t expectGain = gainBefore;
    for (const Member& m : doc.members) {
        if (!shapeOk) break;
        const Field f = fieldFor(m.key);
        if (f == Field::code && m.kind == Member::string) expectCode = m.text;
        else if (f == Field::gain && m.kind == Member::integer) expectGain = m.number;
        else if (f == Field::none || m.kind != Member::null) shapeOk = false;
    }
    if (accepted != shapeOk)
        return fail(accepted ? "decodeJson accepted a body of the wrong shape"
                             : "decodeJson refused a well-formed body",
                    input);
    // A refused body may have set a field before the fault was found; callers discard the
    // record then.
    if (!accepted) return true;
    if (code != expectCode) return fail("decoded code differs from the body's", input, code);
    if (gain != expectGain)
        return fail("decoded gain differs from the body's", input, std::to_string(gain));
    return true;
}

// ---- whole requests --------------------------------------------------------------------

namespace {

// One bridge for the whole run, on a config folder of its own.
struct Rig {
    std::filesystem::path dir;
    std::unique_ptr<bridge> b;
    std::array<std::string, 101> gainTexts;

    Rig() {
        std::random_device rd;
        dir = std::filesystem::temp_directory_path() /
              ("quillmere-fuzz-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "config.txt", std::ios::binary) << "Include: quillmere-web-gain.txt\r\n";
        b = newBridge(dir.string());
        b->token = std::string(token);
        b->code = std::string(code);
        if (b->apply(100)) std::abort();
        for (int g = 100; g <= 200; ++g) gainTexts[static_cast<std::size_t>(g - 100)] = gainFileText(g);
    }
    ~Rig() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string gainFile() const {
        std::ifstream in(dir / gainFileName, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

std::optional<std::size_t> number(std::string_view s) {
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return n;
}

// Value of a header in a response head (names as the server writes them).
std::optional<std::string_view> headerOf(std::string_view head, std::string_view name) {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const auto at = head.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const auto from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
}

const std::set<int> knownStatuses = {100, 200, 204, 400, 401, 403, 404, 409, 429, 431, 501, 505};

// Walks the server's output answer by answer. Framing must hold throughout: a status line,
// a complete head, then exactly Content-Length body bytes, or a body up to the end of the
// connection when the answer closes it.
bool checkAnswers(std::string_view input, std::string_view out) {
    // A HEAD request's answer announces a length it does not send; framing after it is
    // not checked.
    const bool headSeen = input.find("HEAD") != std::string_view::npos;
    std::size_t pos = 0;
    while (pos < out.size()) {
        const std::string_view rest = out.substr(pos);
        if (!(rest.starts_with("HTTP/1.1 ") || rest.starts_with("HTTP/1.0 ")) || rest.size() < 13 ||
            rest[12] != ' ')
            return fail("an answer does not start with a status line", input, out);
        const auto status = number(rest.substr(9, 3));
        if (!status || !knownStatuses.count(static_cast<int>(*status)))
            return fail("unexpected status", input, out);
        const auto headEnd = rest.find("\r\n\r\n");
        if (headEnd == std::string_view::npos) return fail("answer head not complete", input, out);
        const std::string_view head = rest.substr(0, headEnd + 2);
        std::size_t next = headEnd + 4;
        if (*status == 100) {
            pos += next;
            continue;
        }
        std::set<std::string> names;
        for (auto at = head.find("\r\n"); at + 2 < head.size(); at = head.find("\r\n", at + 2)) {
            const auto line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
            std::string name(line.substr(0, line.find(':')));
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!names.insert(name).second) return fail("a header appears twice in an answer", input, out);
        }
        const bool closes = head.find("\r\nConnection: close\r\n") != std::string_view::npos;
        std::string_view body;
        if (auto length = headerOf(head, "Content-Length")) {
            const auto n = number(*length);
            if (!n) return fail("bad Content-Length in an answer", input, out);
            if (headSeen) return true;
            if (rest.size() - next < *n) return fail("answer body shorter than announced", input, out);
            body = rest.substr(next, *n);
            next += *n;
        } else if (*status != 204) {
            if (!closes) return fail("answer of unknown length keeps the connection", input, out);
            body = rest.substr(next);
            next = rest.size();
        }
        const auto type = headerOf(head, "Content-Type");
        if (type == "application/json") {
            if (!body.starts_with('{') || !body.ends_with("}\n"))
                return fail("JSON answer is not one object and a line feed", input, out);
            if (headerOf(head, "Access-Control-Allow-Origin") != rig().b->allowed)
                return fail("JSON answer without the allowed origin", input, out);
        } else if (*status == 403 && headerOf(head, "Access-Control-Allow-Origin")) {
            return fail("refusal carries a CORS header", input, out);
        }
        pos += next;
        if (closes && pos != out.size()) return fail("bytes after an answer that closes", input, out);
    }
    return true;
}

// The gains that answers name. The server never echoes request bytes, so a "gain" member
// in its output comes from an answer body.
std::set<std::int64_t> gainsNamed(std::string_view out) {
    std::set<std::int64_t> gains;
    constexpr std::string_view key = "\"gain\":";
    for (auto at = out.find(key); at != std::string_view::npos; at = out.find(key, at + 1)) {
        std::int64_t g = 0;
        std::from_chars(out.data() + at + key.size(), out.data() + out.size(), g);
        gains.insert(g);
    }
    return gains;
}

}  // namespace

bool fuzzRequest(std::string_view input) {
    Rig& r = rig();
    bridge& b = *r.b;
    // A fresh pairing window for each input, so that pairing stays reachable.
    b.attempts = 0;
    b.window = b.now();
    const std::int64_t gainBefore = b.gain;

    const std::string out =
        serveBytes(input, [&b](ResponseWriter& w, Request& req) { return b.ServeHTTP(w, req); });

    if (b.mu.locked()) return fail("the lock is still held after the connection ended", input, out);
    if (!checkAnswers(input, out)) return false;

    if (b.gain < 100 || b.gain > 200) return fail("gain out of range", input, std::to_string(b.gain));
    if (b.gain != gainBefore && !gainsNamed(out).count(b.gain))
        return fail("gain changed without an answer naming it", input, out);
    const std::string file = r.gainFile();
    if (file != r.gainTexts[static_cast<std::size_t>(b.gain - 100)])
        return fail("gain file does not hold the current gain", input, file);
    return true;
}

// ---- config.txt ------------------------------------------------------------------------

namespace {

// Every include of the input reads the input again, as a file of its own when its name is of
// even length and as the file met before (the input's identity) when odd; a name with a 'z'
// is missing. So loops, depth, the limits and files met again all come up.
class EchoFiles final : public ConfigFiles {
public:
    explicit EchoFiles(std::string_view text) : text_(text) {}
    std::size_t opened = 0, bytes = 0;

    Result<platform::FileRead> read(std::string_view name, std::size_t limit) override {
        ++opened;
        if (name.find('z') != std::string_view::npos) return Error("open " + std::string(name) + ": missing");
        if (text_.size() > limit) return Error(platform::largerThan(name, limit));
        bytes += text_.size();
        const std::uint64_t file = name == "config.txt" || name.size() % 2 ? 0 : std::hash<std::string_view>{}(name) | 1;
        return platform::FileRead{std::string(text_), {0, file}};
    }

private:
    std::string_view text_;
};

// What C's strtod makes of a Preamp line's value with every ',' taken for '.': what " %lf"
// reads in the C locale.
double strtodValue(std::string_view line) {
    std::string value(line.substr(line.find(':') + 1));
    std::replace(value.begin(), value.end(), ',', '.');
    return std::strtod(value.c_str(), nullptr);
}

// The lines of a text; a line end at the very end starts no line of its own, and a CR belongs
// to the line end only before an LF (a last line without one keeps its CR).
std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> lines;
    if (text.empty()) return lines;  // no lines, not one empty line
    for (std::size_t start = 0;;) {
        const std::size_t lf = text.find('\n', start);
        std::string_view line = text.substr(start, lf == std::string_view::npos ? lf : lf - start);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos || lf + 1 == text.size()) return lines;
        start = lf + 1;
    }
}

const std::string beginLine = std::string(ownComment) + " BEGIN";
const std::string endLine = std::string(ownComment) + " END";
const std::string setupsBlock = "\r\n" + beginLine + "\r\n" + std::string(allDevicesPostMix) +
                                std::string(hookDirective) + "\r\n" + endLine + "\r\n";

bool checkSum(std::string_view input) {
    EchoFiles files(input);
    const OtherPreamp sum = otherPreamp(files);
    if (files.opened > static_cast<std::size_t>(sumFileLimit) || files.bytes > sumByteLimit)
        return fail("the sum read past its limits", input, std::to_string(files.opened) + " files");
    double total = 0;
    for (const PreampLine& line : sum.lines) {
        const ConfigLine read = readConfigLine(line.text);
        if (read.kind != ConfigLine::Kind::preamp || read.db != line.db)
            return fail("a counted line reads otherwise on its own", input, line.text);
        if (strtodValue(line.text) != line.db) return fail("a value differs from strtod's", input, line.text);
        total += line.db;
    }
    if (!std::isfinite(sum.db) || total != sum.db) return fail("the sum is not its lines'", input);
    return true;
}

bool checkHookBlock(std::string_view input) {
    const auto out = withoutHookBlock(input);
    if (out) {
        // Every line left is a line of the input, in order: nothing runs into anything else.
        const auto before = linesOf(input), after = linesOf(*out);
        std::size_t i = 0;
        for (std::string_view line : after) {
            while (i < before.size() && before[i] != line) ++i;
            if (i++ == before.size()) return fail("withoutHookBlock made a line that was not there", input, *out);
        }
        // No block is left: no BEGIN line with an END line after it.
        bool begun = false;
        for (std::string_view line : after) {
            begun = begun || line == beginLine;
            if (begun && line == endLine) return fail("withoutHookBlock left a block", input, *out);
        }
    }
    // What setup appends comes off again, leaving the text as it was.
    if (input.find(ownComment) == std::string_view::npos) {
        const std::string hooked = std::string(input) + setupsBlock;
        const auto back = withoutHookBlock(hooked);
        if (!back || *back != input) return fail("setup's block did not come off cleanly", input, back.value_or(""));
    }
    return true;
}

}  // namespace

bool fuzzConfig(std::string_view input) { return checkSum(input) && checkHookBlock(input); }

}  // namespace quillmere::fuzz
