/*
 * Gathers the output devices, the other Preamp and the state of our own files into one SoundCheck,
 * and answers questions about it. checkSound fetches the data, makeSoundCheck puts it in order,
 * and findOwnFiles fills in the rest. Later readers rely on that order and on a default that, when
 * set, names a listed device.
 */
#include "sound_check.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "gain_file.h"
#include "build_config.h"
#include "paths.h"
#include "platform.h"
#include "text.h"

namespace quillmere {

namespace {

using platform::OutputDevice;

// The pointer leads into check.devices, so it holds only until that vector is sorted, changed or
// destroyed.
const OutputDevice* findDevice(const SoundCheck& check, const std::optional<std::string>& id) {
    if (!id) return nullptr;
    for (const OutputDevice& d : check.devices)
        if (d.id == *id) return &d;
    return nullptr;
}

}  // namespace

const PreampLine* lowestLine(const OtherPreamp& preamp) {
    const PreampLine* lowest = nullptr;
    // The strict comparison keeps the first of several equally low lines.
    for (const PreampLine& line : preamp.lines)
        if (!lowest || line.db < lowest->db) lowest = &line;
    return lowest;
}

// With 6.0206 dB at the highest gain, a Preamp of -6 dB leaves 0.0206 and counts as inaudible;
// -5.9 dB leaves 0.1206 and does not.
bool boostInaudible(const OtherPreamp& preamp) { return gainDecibels(maxGain) + preamp.db < 0.05; }

SoundCheck makeSoundCheck(Result<std::vector<OutputDevice>> devices, std::optional<std::string> defaultId,
                          OtherPreamp preamp) {
    SoundCheck check;
    check.devicesUnknown = devices.failed();
    if (!check.devicesUnknown) check.devices = std::move(devices).value();
    check.defaultId = std::move(defaultId);
    check.preamp = std::move(preamp);
    // Done before the sort, whose comparator reads defaultId. When the devices could not be read
    // the list is empty, so the default goes too.
    if (!findDevice(check, check.defaultId)) check.defaultId.reset();
    std::sort(check.devices.begin(), check.devices.end(), [&](const OutputDevice& a, const OutputDevice& b) {
        const bool aDefault = a.id == check.defaultId, bDefault = b.id == check.defaultId;
        if (aDefault != bDefault) return aDefault;
        if (a.name != b.name) return a.name < b.name;
        // The id settles equal names, so the order does not depend on how the system listed the
        // devices.
        return a.id < b.id;
    });
    return check;
}

OwnFiles findOwnFiles(const std::string& dir) {
    // Read as the Preamp sum reads, never waiting for a file that another program holds: a
    // config.txt that cannot be read tells nothing of the hook (GET /status and the next gain
    // tell then), while one read whole without the directive has lost it.
    const auto config = platform::readFileBelow(dir, configFileName, configLimit);
    const auto gain = platform::readFileBelow(dir, gainFileName, gainFileLimit);
    // A failed read of config.txt counts as hooked, but a failed read of the gain file counts as
    // missing. gainWriteFailed keeps its default of false.
    return {.hooked = config.failed() || holdsHook(config->text), .gainFile = !gain.failed()};
}

SoundCheck checkSound(const std::string& dir) {
    SoundCheck check = makeSoundCheck(platform::outputDevices(), platform::defaultOutputDevice(), otherPreamp(dir));
    check.own = findOwnFiles(dir);
    return check;
}

JsonObject healthAnswer(const SoundCheck& check) {
    JsonArray devices;
    for (const OutputDevice& d : check.devices)
        devices.push_back(
            {{"apo", d.apo}, {"default", d.id == check.defaultId}, {"effects", d.effects}, {"name", d.name}});
    if (check.devicesUnknown)
        return {{"app", QUILLMERE_VERSION},
                {"devices", std::move(devices)},
                {"devicesUnknown", true},
                {"preamp", JsonDecimal{check.preamp.db}},
                {"preampPartial", check.preamp.partial}};
    return {{"app", QUILLMERE_VERSION},
            {"devices", std::move(devices)},
            {"preamp", JsonDecimal{check.preamp.db}},
            {"preampPartial", check.preamp.partial}};
}

std::vector<const OutputDevice*> playingDevices(const SoundCheck& check) {
    std::vector<const OutputDevice*> playing;
    if (const OutputDevice* d = findDevice(check, check.defaultId)) {
        playing.push_back(d);
    } else {
        for (const OutputDevice& d : check.devices) playing.push_back(&d);
        // One device with both Equalizer APO and effects on empties the list, so callers then find
        // no device at fault, even if the others lack something.
        if (std::any_of(playing.begin(), playing.end(), [](const OutputDevice* d) { return d->apo && d->effects; }))
            playing.clear();
    }
    return playing;
}

}  // namespace quillmere
