// Equalizer APO's config folder, the gain file in it and the hook in its config.txt: the folder
// found, the main configuration file, the file of ours that it includes, the line that includes
// it, and the gain as that file gives it. Shared by the service, setup, unsetup, uninstall and
// the sound check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace quillmere {

// Equalizer APO's config folder. Two candidates in order: the folder its installer recorded
// (platform::registeredConfigPath), then ProgramFiles (or its default) + EqualizerAPO +
// config. The first whose config.txt can be found wins.
Result<std::string> configDir();
// The same choice with the recorded folder given (nothing: none recorded).
Result<std::string> configDir(const std::optional<std::string>& registered);

// Gains are percentages; 100 is unity (0 dB) and 200 the most the service ever applies.
inline constexpr std::int64_t unityGain = 100;
inline constexpr std::int64_t maxGain = 200;
constexpr bool gainInRange(std::int64_t gain) { return gain >= unityGain && gain <= maxGain; }

// Equalizer APO's main configuration file, the file of ours it includes, and the line that
// includes it.
inline constexpr std::string_view configFileName = "config.txt";
inline constexpr std::string_view gainFileName = "quillmere-web-gain.txt";
inline constexpr std::string_view hookDirective = "Include: quillmere-web-gain.txt";
static_assert(hookDirective.starts_with("Include: ") && hookDirective.substr(9) == gainFileName);

// The comment that starts the gain file and names the hook block's markers, and the lines that
// apply what follows to every device after mixing: the gain file and the hook block share them.
inline constexpr std::string_view ownComment = "# Quillmere PC bridge";
inline constexpr std::string_view allDevicesPostMix = "Stage: post-mix\r\nDevice: all\r\nChannel: all\r\n";

// The text of a gain outside 100 to 200.
inline constexpr std::string_view gainRangeText = "gain must be between 100 and 200";

// The whole gain file for a gain already known to be in range.
std::string gainFileText(std::int64_t gain);
// The level of a gain in dB, as the gain file gives it: 20·log10(gain/100).
double gainDecibels(std::int64_t gain);

// config.txt is read whole on every authenticated request; a real one is a few KiB, so a file
// beyond this is refused rather than read: "config.txt is larger than 4 MiB".
inline constexpr std::size_t configLimit = 4 * 1024 * 1024;

// dir's config.txt, read as a file of the shared config folder (platform::readConfigFile).
Result<std::string> readConfig(const std::string& dir);

// Whether a config.txt text holds the hook directive, in any letter case.
bool holdsHook(std::string_view configText);

// Whether dir's config.txt holds the hook directive; false when it cannot be read.
bool hooked(const std::string& dir);

// Writes dir's gain file for a gain of 100 to 200, in place, when config.txt holds the hook
// directive: what `apply` does, for callers that keep no bridge (setup, unsetup, uninstall).
Error writeGainFile(const std::string& dir, std::int64_t gain);

}  // namespace quillmere
