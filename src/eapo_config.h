// Equalizer APO's config.txt as Equalizer APO itself reads it, for the sound check: the Preamp
// lines that apply to every device, through the files config.txt includes. Read only, and
// bounded in every dimension whatever the config folder holds (a folder that every user of the
// PC may write to). `configured` and the hook test before a gain do not come here: they keep
// their own rule for the hook directive (bridge.h, any letter case).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/files.h"

namespace quillmere {

// Reading config.txt's includes goes this deep at most (config.txt itself is depth 0).
inline constexpr int includeDepthLimit = 8;
// What one sum reads at most: files opened (config.txt and every include tried) and bytes in
// all. Past either, the sum is partial and stops there.
inline constexpr int sumFileLimit = 64;
inline constexpr std::size_t sumByteLimit = 4 * 1024 * 1024;

// What one line of a config file is to Equalizer APO. Its commands are matched exactly, letter
// case included (Preamp, Include, Device, Channel, Stage, If); a line without ':' is nothing.
struct ConfigLine {
    enum class Kind {
        other,      // nothing for the sum: a comment, an empty line, any other command
        preamp,     // "Preamp:" with a value read as Equalizer APO reads it: db
        include,    // "Include:" of target
        narrowing,  // what follows applies to fewer devices, channels or stages: the sum ends
        unclear,    // what Equalizer APO makes of it is not known: the sum is partial
        unclearNarrowing,  // as unclear, and it may narrow what follows: the sum ends, partial
    };
    Kind kind = Kind::other;
    double db = 0;
    std::string_view target;
};

// Reads one line (without its line feed). Unclear: a command with blanks before the colon or
// a byte order mark before it, and a Preamp value that is no number, or one that a C library
// could read otherwise (hexadecimal, inf, nan, an exponent without digits) or that is out of
// range.
ConfigLine readConfigLine(std::string_view line);

// A Preamp line that counts: the file it is in (relative to the config folder) and its text.
struct PreampLine {
    std::string file;
    std::string text;
    double db = 0;
};

// The sum of the Preamp lines that Equalizer APO applies to every device and channel besides
// ours: config.txt and the files it includes, in order, up to the first line that narrows what
// follows applies to (Device: or Channel: other than all, a Stage: of capture alone, If:).
// `partial` when something was left out or may be counted wrong: such a line and everything
// after it, an include that is absolute, leads out of the config folder or through a link
// there, is missing, unreadable, held by another program, too deep or a file met before by any
// path, a file that begins with a UTF-8 byte order mark, an unclear line, or the limits above.
struct OtherPreamp {
    double db = 0;
    bool partial = false;
    std::vector<PreampLine> lines;
};

// Where the sum's files come from: the config folder, or memory (tests, fuzzing).
class ConfigFiles {
public:
    virtual ~ConfigFiles() = default;
    // name: a relative path in '/' form with no "." or ".." elements; at most limit bytes.
    virtual Result<platform::FileRead> read(std::string_view name, std::size_t limit) = 0;
};

// The sum over files, from config.txt. Our gain file does not count and is never opened.
OtherPreamp otherPreamp(ConfigFiles& files);

// The sum over dir's config.txt, read through platform::readFileBelow.
OtherPreamp otherPreamp(const std::string& dir);

}  // namespace quillmere
