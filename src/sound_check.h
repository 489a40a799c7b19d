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

#include "eapo_config.h"
#include "error.h"
#include "json.h"
#include "platform/audio.h"

namespace quillmere {

// The other Preamp at which even the highest gain ends at about +0.0 dB against the sound
// without Equalizer APO (20·log10(2) = 6.0206 dB up, less than 0.05 dB left over).
bool boostInaudible(const OtherPreamp& preamp);

// What the program finds out, at one moment.
struct SoundCheck {
    std::vector<platform::OutputDevice> devices;  // the default first, then by name
    bool devicesUnknown = false;                  // the system's list could not be read
    std::optional<std::string> defaultId;         // only when it is one of `devices`
    OtherPreamp preamp;
};

// Puts the devices in order and keeps the default only when it is among them; devices that
// could not be read are none, and unknown.
SoundCheck makeSoundCheck(Result<std::vector<platform::OutputDevice>> devices, std::optional<std::string> defaultId,
                          OtherPreamp preamp);
inline SoundCheck makeSoundCheck(std::vector<platform::OutputDevice> devices, std::optional<std::string> defaultId,
                                 OtherPreamp preamp) {
    return makeSoundCheck(Result(std::move(devices)), std::move(defaultId), std::move(preamp));
}

// The devices and the default from the system, and the other Preamp of dir's config.txt. It may
// wait (the registry, COM, the disk): the service runs it on its sound worker (sound_worker.h).
SoundCheck checkSound(const std::string& dir);

// The GET /health answer; "devicesUnknown": true only when the devices could not be read.
JsonObject healthAnswer(const SoundCheck& check);

// What keeps the boost from being heard, when something does: one line for the icon's tooltip
// and a balloon that says what to do.
struct SoundWarning {
    std::string tooltipLine;
    std::string balloonTitle;
    std::string balloonText;
};
std::optional<SoundWarning> soundWarning(const SoundCheck& check);

// The "소리 점검" notice: the program and its version, every device, the default, the other Preamp
// and what `gain` comes to.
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
