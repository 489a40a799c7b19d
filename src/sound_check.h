// Whether the boost can be heard: Equalizer APO on the output devices, and the other Preamp lines
// that config.txt applies. Found out and told, never changed: nothing here writes config.txt or
// the system's settings. GET /health, the icon's second tooltip line and balloon, and the
// "소리 점검" notice all come from here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge.h"
#include "json.h"
#include "platform/audio.h"

namespace quillmere {

// Reading config.txt's includes goes this deep at most (config.txt itself is depth 0).
inline constexpr int includeDepthLimit = 8;

// A Preamp line that counts: the file it is in (relative to the config folder) and its text.
struct PreampLine {
    std::string file;
    std::string text;
    double db = 0;
};

// The sum of the Preamp lines that Equalizer APO applies to every device and channel besides
// ours: config.txt and the files it includes, in order, up to the first line that narrows what
// follows applies to (Device: or Channel: other than all, a Stage: of capture alone, If:).
// `partial` when something was left out: such a line and everything after it, an include that
// is absolute, outside the config folder, missing or unreadable, too deep or seen before, or a
// Preamp line whose value cannot be read.
struct OtherPreamp {
    double db = 0;
    bool partial = false;
    std::vector<PreampLine> lines;
};

// Reads dir's config.txt and its includes as files of the shared config folder
// (platform::readConfigFile, each at most configLimit). Our gain file does not count.
OtherPreamp otherPreamp(const std::string& dir);

// The other Preamp at which even the highest gain ends at about +0.0 dB against the sound
// without Equalizer APO (20·log10(2) = 6.0206 dB up, less than 0.05 dB left over).
bool boostInaudible(const OtherPreamp& preamp);

// The Preamp line that takes the most off; null when there is none.
const PreampLine* lowestLine(const OtherPreamp& preamp);

// What the program finds out, at one moment.
struct SoundCheck {
    std::vector<platform::OutputDevice> devices;  // the default first, then by name
    std::optional<std::string> defaultId;         // only when it is one of `devices`
    OtherPreamp preamp;
    OwnFiles own;  // the gain's write is the bridge's to tell (bridge::ownFiles)
};

// The hook in dir's config.txt (holdsHook, as `configured` tests it) and the gain file there (a
// regular file, opened as the config folder's files are); the gain's write is left as written.
OwnFiles findOwnFiles(const std::string& dir);

// The devices that play what the boost is for: the default one or, with none known, every active
// one; those only when none of them carries the boost (nothing to tell otherwise).
std::vector<const platform::OutputDevice*> playingDevices(const SoundCheck& check);

// Puts the devices in order and keeps the default only when it is among them.
SoundCheck makeSoundCheck(std::vector<platform::OutputDevice> devices, std::optional<std::string> defaultId,
                          OtherPreamp preamp);

// The devices and the default from the system, the other Preamp of dir's config.txt, and our own
// files there.
SoundCheck checkSound(const std::string& dir);

// The GET /health answer.
JsonObject healthAnswer(const SoundCheck& check);

// What keeps the boost from being heard, when something does: one line for the icon's tooltip
// and a balloon that says what to do.
struct SoundWarning {
    std::string tooltipLine;
    std::string balloonTitle;
    std::string balloonText;
};
std::optional<SoundWarning> soundWarning(const SoundCheck& check);

// The "소리 점검" notice: every device, the default, the other Preamp and what `gain` comes to.
inline constexpr std::string_view soundReportTitle = "소리 점검";
std::string soundReport(const SoundCheck& check, std::int64_t gain);

// Tells of the warning once per start and once per change: `next` gives the balloon to show
// for this check, if any.
class SoundWarningBalloon {
public:
    std::optional<SoundWarning> next(const SoundCheck& check);

private:
    std::string last_;
};

}  // namespace quillmere
