// What the system says about its output devices: read only, never changed here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace quillmere::platform {

struct OutputDevice {
    std::string id;    // Windows: the endpoint's key name under MMDevices\Audio\Render, in lower case
    std::string name;  // e.g. "스피커 (Realtek(R) Audio)"
    bool apo = false;      // Equalizer APO's post-mix part is on the device
    bool effects = false;  // audio enhancements are on for the device
};

// The active output devices, in no particular order; an error when the list could not be read
// (a list that is not there is empty). Windows: the subkeys of
// HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\MMDevices\Audio\Render (64-bit view) whose
// DeviceState is 1. POSIX stand-in: one file per device in the folder that the variable
// QUILLMERE_AUDIO_FOLDER names, its name the id, its lines "name=<text>", "active=1",
// "apo=1", "effects=1" (a missing line or another value means no); unset, empty or missing:
// none; a folder that cannot be read, or a device file in it: an error.
Result<std::vector<OutputDevice>> outputDevices();

// The id of the default output device, when the system names one. POSIX stand-in: the first
// line of the file "default" in that folder, read as it is: a FIFO there waits for a writer, as
// a system that does not answer would (which is how tests make a check slow).
std::optional<std::string> defaultOutputDevice();

// Hears the system say that the output devices changed, for as long as it lives: another default
// output device, or a device's state (plugged in, unplugged, turned off), and calls `changed`
// then (on a thread of the system's; it should return at once). Windows: IMMNotificationClient;
// the POSIX stand-in hears nothing. Nothing is polled.
class OutputDeviceWatch {
public:
    explicit OutputDeviceWatch(std::function<void()> changed);
    ~OutputDeviceWatch();
    OutputDeviceWatch(const OutputDeviceWatch&) = delete;
    OutputDeviceWatch& operator=(const OutputDeviceWatch&) = delete;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::platform
