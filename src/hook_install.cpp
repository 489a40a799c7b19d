#include "hook_install.h"

#include <string>
#include <vector>

#include "bridge.h"
#include "child_process.h"
#include "paths.h"
#include "platform.h"

namespace quillmere {

namespace {

const std::string beginMarker = std::string(ownComment) + " BEGIN";
const std::string endMarker = std::string(ownComment) + " END";

// What setup appends to config.txt: on a line of its own, the markers around the directive.
const std::string hookBlock = "\r\n" + beginMarker + "\r\n" + std::string(allDevicesPostMix) +
                              std::string(hookDirective) + "\r\n" + endMarker + "\r\n";
constexpr std::string_view utf16Refused =
    "UTF-16 config is not supported; convert config.txt to UTF-8 in Equalizer APO first";

constexpr auto npos = std::string_view::npos;

// A new name beside config.txt for a copy of its content, made before config.txt changes.
std::string backupName() {
    return std::string(configFileName) + ".quillmere-" + std::to_string(platform::unixNanos()) + ".bak";
}

// Where the first line at or after `from` that is exactly `marker` starts (its line ends in LF,
// CR LF or the end of the text); npos when there is none.
std::size_t findLine(std::string_view text, std::string_view marker, std::size_t from) {
    for (std::size_t at = text.find(marker, from); at != npos; at = text.find(marker, at + 1)) {
        const std::string_view rest = text.substr(at + marker.size());
        const bool wholeLine = (at == 0 || text[at - 1] == '\n') &&
                               (rest.empty() || rest.starts_with('\n') || rest.starts_with("\r\n"));
        if (wholeLine) return at;
    }
    return npos;
}

}  // namespace

namespace {

// The text kept between the blocks taken out. A block's CR LF before BEGIN is setup's, put there
// to end the last line of a file that had no line end: it goes with the block only when no kept
// text follows, so that a line before a block never runs into the line after it.
class KeptText {
public:
    explicit KeptText(std::size_t size) { text_.reserve(size); }
    void keep(std::string_view piece) {
        if (piece.empty()) return;
        if (lineEndOwed_) text_ += "\r\n";
        lineEndOwed_ = false;
        text_ += piece;
    }
    // A block was taken out whose CR LF ended the kept line before it.
    void endedALine() { lineEndOwed_ = true; }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
    bool lineEndOwed_ = false;
};

}  // namespace

std::optional<std::string> withoutHookBlock(std::string_view config) {
    bool removed = false;
    // Every exact copy of the block that setup appended.
    KeptText exact(config.size());
    std::size_t pos = 0;
    for (std::size_t at; (at = config.find(hookBlock, pos)) != npos; pos = at + hookBlock.size()) {
        exact.keep(config.substr(pos, at - pos));
        if (at > pos && config[at - 1] != '\n') exact.endedALine();
        removed = true;
    }
    exact.keep(config.substr(pos));
    const std::string text = exact.take();
    // A block that someone edited inside: from its BEGIN line to the end of its END line, with
    // the CR LF that setup put before BEGIN.
    KeptText edited(text.size());
    pos = 0;
    for (;;) {
        const std::size_t begin = findLine(text, beginMarker, pos);
        if (begin == npos) break;
        const std::size_t end = findLine(text, endMarker, begin + beginMarker.size());
        if (end == npos) break;
        const bool lineEnd = begin >= pos + 2 && std::string_view(text).substr(begin - 2, 2) == "\r\n";
        const std::size_t cut = lineEnd ? begin - 2 : begin;
        std::size_t stop = end + endMarker.size();
        stop += text.compare(stop, 2, "\r\n") == 0 ? 2 : text.compare(stop, 1, "\n") == 0 ? 1 : 0;
        edited.keep(std::string_view(text).substr(pos, cut - pos));
        if (lineEnd && cut > pos && text[cut - 1] != '\n') edited.endedALine();
        removed = true;
        pos = stop;
    }
    if (!removed) return std::nullopt;
    edited.keep(std::string_view(text).substr(pos));
    return edited.take();
}

bool validSid(std::string_view sid) {
    if (!sid.starts_with("S-1-") || sid.size() == 4) return false;
    for (char c : sid.substr(4))
        if (!((c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

namespace {

// Runs icacls on path with the given arguments after it.
Error icacls(const std::string& path, std::vector<std::string> args) {
    args.insert(args.begin(), path);
    RunResult result = run("icacls.exe", args);
    if (!result.error) return {};
    return Error("file permission: " + result.error.text() + " " + childOutputText(result.output),
                 result.error);
}

const Error invalidSid("Invalid Windows user SID");

}  // namespace

Error grantControl(const std::string& path, const std::string& sid) {
    if (!validSid(sid)) return invalidSid;
    return icacls(path, {"/grant", "*" + sid + ":(M)"});
}

Error revokeControl(const std::string& path, const std::string& sid) {
    if (!validSid(sid)) return invalidSid;
    return icacls(path, {"/remove:g", "*" + sid});
}

bool othersSetUp(const std::vector<std::string>& records, std::optional<std::string_view> sid,
                 bool (*gone)(std::string_view)) {
    for (const std::string& record : records) {
        if (validSid(record) && record != sid && !gone(record)) return true;
    }
    return false;
}

bool othersSetUpHere(std::optional<std::string_view> sid) {
    const auto records = platform::userRecords();
    return !records.failed() && othersSetUp(*records, sid, platform::accountGone);
}

Error installConfig(const std::string& dir, const std::string& sid) {
    auto content = readConfig(dir);
    if (content.failed()) return content.error();
    if (content->find('\0') != std::string::npos) return Error(std::string(utf16Refused));
    if (!holdsHook(*content)) {
        if (Error err = platform::overwriteConfigFile(dir, backupName(), *content)) return err;
        if (Error err = platform::appendConfigFile(dir, configFileName, hookBlock)) return err;
    }
    if (Error err = writeGainFile(dir, unityGain)) return err;
    // Held open, as checked, until icacls is done: meanwhile its name cannot be made to lead to
    // another file, so the rights go to this one.
    auto held = platform::holdConfigFile(dir, gainFileName);
    if (held.failed()) return held.error();
    if (Error err = grantControl(joinPath({dir, gainFileName}), sid)) return err;
    return platform::writeUserRecord(sid);
}

namespace {

// Takes the hook out of config.txt, and the gain file with it, as if nobody else were set up.
Error removeHook(const std::string& dir) {
    auto content = readConfig(dir);
    if (content.failed()) return content.error();
    std::string text = std::move(content).value();
    if (text.find('\0') != std::string::npos) return Error(std::string(utf16Refused));
    if (auto stripped = withoutHookBlock(text)) {
        if (Error err = platform::overwriteConfigFile(dir, backupName(), text)) return err;
        // Rewritten in place, so config.txt keeps its access rights.
        if (Error err = platform::overwriteConfigFile(dir, configFileName, *stripped)) return err;
        text = std::move(*stripped);
    }
    // Someone else still includes the gain file: leave it there, at 0 dB.
    if (holdsHook(text)) return writeGainFile(dir, unityGain);
    return platform::deleteConfigFile(dir, gainFileName).error();
}

}  // namespace

Error uninstallConfig(const std::string& dir, std::optional<std::string_view> sid) {
    if (sid && !validSid(*sid)) return invalidSid;
    auto records = platform::userRecords();
    if (records.failed()) return records.error();
    if (othersSetUp(*records, sid, platform::accountGone)) {
        // Their service goes on using the hook and the gain file; only this user's part goes.
        if (Error err = writeGainFile(dir, unityGain)) return err;
        if (!sid) return {};
        auto held = platform::holdConfigFile(dir, gainFileName);
        if (held.failed()) return held.error();
        if (Error err = revokeControl(joinPath({dir, gainFileName}), std::string(*sid))) return err;
        return platform::deleteUserRecord(*sid).error();
    }
    // The last one: the grant goes with the gain file; the records left are of accounts gone.
    if (Error err = removeHook(dir)) return err;
    if (sid) records->emplace_back(*sid);
    for (const std::string& record : *records) {
        if (!validSid(record)) continue;
        if (Error err = platform::deleteUserRecord(record).error()) return err;
    }
    return {};
}

}  // namespace quillmere
