// What other programs record in the system's registry.
#pragma once

#include <optional>
#include <string>

#include "error.h"

namespace quillmere::platform {

// Equalizer APO's config folder as its installer records it (Windows: the value ConfigPath
// of HKLM\SOFTWARE\EqualizerAPO in the 64-bit view, environment references expanded).
// Nothing when there is no such value, it is not text, or it is not an absolute path; always
// nothing on POSIX.
std::optional<std::string> registeredConfigPath();

}  // namespace quillmere::platform
