// Whether the boost can be heard: Equalizer APO on the output devices, the other Preamp lines
// that config.txt applies, and our own files. Found out, never changed: nothing here writes
// config.txt or the system's settings. GET /health's answer comes from here; what the icon and
// the "소리 점검" notice say of a check is in sound_texts.h.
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

// The Preamp line that takes the most off; null when there is none.
const PreampLine* lowestLine(const OtherPreamp& preamp);

// The program's own part of whether a boost can be heard: config.txt holds the hook directive
// (the `configured` test, any letter case), the gain file is there, and the last gain was
// written. Anything else breaks the boost before Equalizer APO's own settings matter.
struct OwnFiles {
    bool hooked = true;
    bool gainFile = true;
    bool gainWriteFailed = false;
    bool operator==(const OwnFiles&) const = default;
};

// What the program finds out, at one moment.
struct SoundCheck {
    std::vector<platform::OutputDevice> devices;  // the default first, then by name
    bool devicesUnknown = false;                  // the system's list could not be read
    std::optional<std::string> defaultId;         // only when it is one of `devices`
    OtherPreamp preamp;
    OwnFiles own;  // the gain's write is the bridge's to tell (bridge::gainWriteFailed)
};

// The hook in dir's config.txt (holdsHook, as `configured` tests it; a config.txt that cannot be
// read is taken as hooked) and the gain file there (a regular file of at most gainFileLimit
// bytes, read as the sum reads its files: no link, no waiting); the gain's write is left as
// written.
inline constexpr std::size_t gainFileLimit = 64 * 1024;
OwnFiles findOwnFiles(const std::string& dir);

// The devices that play what the boost is for: the default one or, with none known, every active
// one; those only when none of them carries the boost (nothing to tell otherwise).
std::vector<const platform::OutputDevice*> playingDevices(const SoundCheck& check);

// Puts the devices in order and keeps the default only when it is among them; devices that
// could not be read are none, and unknown.
SoundCheck makeSoundCheck(Result<std::vector<platform::OutputDevice>> devices, std::optional<std::string> defaultId,
                          OtherPreamp preamp);
inline SoundCheck makeSoundCheck(std::vector<platform::OutputDevice> devices, std::optional<std::string> defaultId,
                                 OtherPreamp preamp) {
    return makeSoundCheck(Result(std::move(devices)), std::move(defaultId), std::move(preamp));
}

// The devices and the default from the system, the other Preamp of dir's config.txt, and our own
// files there (findOwnFiles). It may
// wait (the registry, COM, the disk): the service runs it on its sound worker (sound_worker.h).
SoundCheck checkSound(const std::string& dir);

// The GET /health answer; "devicesUnknown": true only when the devices could not be read.
JsonObject healthAnswer(const SoundCheck& check);

}  // namespace quillmere
