#include "eapo_config.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>

#include "bridge.h"
#include "paths.h"
#include "text.h"

namespace quillmere {

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

bool blank(char c) { return c == ' ' || c == '\t'; }

// What " %lf" skips before a number.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

enum class Command { none, preamp, include, device, channel, stage, condition };

Command command(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, Command>, 6> commands{{
        {"Preamp", Command::preamp},
        {"Include", Command::include},
        {"Device", Command::device},
        {"Channel", Command::channel},
        {"Stage", Command::stage},
        {"If", Command::condition},
    }};
    for (const auto& [text, which] : commands)
        if (name == text) return which;
    return Command::none;
}

// The value as Equalizer APO reads it: every ',' taken for '.', then " %lf dB": blanks, the
// longest number there (a sign, digits with a point, an exponent) and anything after ignored.
// Nothing where a C library's scanf could read more or other than that decimal number (a
// hexadecimal number, inf, nan, an exponent without digits) or where it is out of range.
std::optional<double> preampValue(std::string_view args) {
    std::size_t i = 0;
    while (i < args.size() && space(args[i])) ++i;
    std::string number;
    const auto take = [&] { number += args[i] == ',' ? '.' : args[i]; };
    if (i < args.size() && (args[i] == '+' || args[i] == '-')) {
        if (args[i] == '-') number += '-';
        ++i;
    }
    if (i + 1 < args.size() && args[i] == '0' && (args[i + 1] == 'x' || args[i + 1] == 'X')) return std::nullopt;
    std::size_t digits = 0;
    for (; i < args.size() && digit(args[i]); ++i, ++digits) take();
    if (i < args.size() && (args[i] == '.' || args[i] == ',')) {
        take();
        for (++i; i < args.size() && digit(args[i]); ++i, ++digits) take();
    }
    if (digits == 0) return std::nullopt;
    if (i < args.size() && (args[i] == 'e' || args[i] == 'E')) {
        std::size_t at = i + 1;
        if (at < args.size() && (args[at] == '+' || args[at] == '-')) ++at;
        if (at == args.size() || !digit(args[at])) return std::nullopt;
        for (; i < args.size() && (i < at || digit(args[i])); ++i) take();
    }
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Whether a Device:, Channel: or Stage: line narrows what follows.
bool narrows(Command which, std::string_view args) {
    args = trimmed(args);
    if (which == Command::device || which == Command::channel) return !equalFold(args, "all");
    // A Stage: line narrows when it names capture alone.
    bool any = false;
    std::size_t pos = 0;
    while (pos < args.size()) {
        const std::size_t stop = std::min(args.find_first_of(" \t,;", pos), args.size());
        const std::string_view stage = args.substr(pos, stop - pos);
        pos = stop + 1;
        if (stage.empty()) continue;
        if (!equalFold(stage, "capture")) return false;
        any = true;
    }
    return any;
}

class PreampSum {
public:
    explicit PreampSum(ConfigFiles& files) : files_(files) {}

    OtherPreamp take() {
        readFile(std::string(configFileName), 0);
        return std::move(result_);
    }

private:
    // Reads one file of the config folder; false once the sum has ended (a narrowing line, a
    // limit).
    bool readFile(const std::string& name, int depth) {
        if (opened_ == sumFileLimit) return stop();
        ++opened_;
        auto file = files_.read(name, sumByteLimit - bytes_);
        if (file.failed()) {
            result_.partial = true;
            return true;
        }
        bytes_ += file->text.size();
        // Met before by any path: its lines would count twice, or for ever in a loop.
        if (!seen_.insert(file->identity).second) {
            result_.partial = true;
            return true;
        }
        const std::string_view text = file->text;
        if (text.starts_with(byteOrderMark)) result_.partial = true;
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            const std::string_view line = text.substr(start, end - start);
            start = end + 1;
            const ConfigLine read = readConfigLine(line);
            switch (read.kind) {
                case ConfigLine::Kind::other:
                    break;
                case ConfigLine::Kind::preamp:
                    if (!std::isfinite(result_.db + read.db)) {
                        result_.partial = true;
                        break;
                    }
                    result_.db += read.db;
                    result_.lines.push_back({name, std::string(trimmed(line)), read.db});
                    break;
                case ConfigLine::Kind::include:
                    if (!include(name, read.target, depth)) return false;
                    break;
                case ConfigLine::Kind::unclear:
                    result_.partial = true;
                    break;
                case ConfigLine::Kind::narrowing:
                case ConfigLine::Kind::unclearNarrowing:
                    return stop();
            }
        }
        return true;
    }

    bool include(const std::string& from, std::string_view target, int depth) {
        std::string name(target);
        std::replace(name.begin(), name.end(), '\\', '/');
        // Only a plain relative path stays in the config folder: not one from a root or a
        // server ("/x", "\\x", "\\\\host\\share"), nor one with a drive or a stream (':').
        if (name.empty() || name.starts_with('/') || name.find(':') != std::string::npos) {
            result_.partial = true;
            return true;
        }
        const std::size_t slash = from.rfind('/');
        name = joinPath({slash == std::string::npos ? "" : std::string_view(from).substr(0, slash), name}, '/');
        // Our own file (the hook directive) never counts.
        if (equalFold(name, gainFileName)) return true;
        if (name.empty() || name == ".." || name.starts_with("../") || depth + 1 > includeDepthLimit) {
            result_.partial = true;
            return true;
        }
        return readFile(name, depth + 1);
    }

    bool stop() {
        result_.partial = true;
        return false;
    }

    ConfigFiles& files_;
    int opened_ = 0;
    std::size_t bytes_ = 0;
    std::set<platform::FileIdentity> seen_;
    OtherPreamp result_;
};

class FolderFiles final : public ConfigFiles {
public:
    explicit FolderFiles(const std::string& dir) : dir_(dir) {}
    Result<platform::FileRead> read(std::string_view name, std::size_t limit) override {
        return platform::readFileBelow(dir_, name, limit);
    }

private:
    const std::string& dir_;
};

}  // namespace

ConfigLine readConfigLine(std::string_view line) {
    using Kind = ConfigLine::Kind;
    const auto is = [](Kind kind, double db = 0, std::string_view target = {}) { return ConfigLine{kind, db, target}; };
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    const std::string_view name = line.substr(0, colon), args = line.substr(colon + 1);
    Command which = command(name);
    bool unclear = false;
    if (which == Command::none) {
        // " Preamp :", a byte order mark before it: whether Equalizer APO takes it is not known.
        std::string_view bare = name;
        if (bare.starts_with(byteOrderMark)) bare.remove_prefix(byteOrderMark.size());
        while (!bare.empty() && blank(bare.front())) bare.remove_prefix(1);
        while (!bare.empty() && blank(bare.back())) bare.remove_suffix(1);
        which = command(bare);
        unclear = which != Command::none;
    }
    switch (which) {
        case Command::none:
            return {};
        case Command::preamp: {
            const auto db = unclear ? std::nullopt : preampValue(args);
            if (!db) return is(Kind::unclear);
            return is(Kind::preamp, *db);
        }
        case Command::include:
            if (unclear) return is(Kind::unclear);
            return is(Kind::include, 0, trimmed(args));
        case Command::condition:
            return is(unclear ? Kind::unclearNarrowing : Kind::narrowing);
        case Command::device:
        case Command::channel:
        case Command::stage:
            if (unclear) return is(Kind::unclearNarrowing);
            return is(narrows(which, args) ? Kind::narrowing : Kind::other);
    }
    return {};
}

OtherPreamp otherPreamp(ConfigFiles& files) { return PreampSum(files).take(); }

OtherPreamp otherPreamp(const std::string& dir) {
    FolderFiles files(dir);
    return otherPreamp(files);
}

}  // namespace quillmere
