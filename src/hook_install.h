// Hooking the gain file into Equalizer APO's config.txt and granting the user rights on it
// (setup mode's work), and taking the hook out again (unsetup mode's).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace quillmere {

Error installConfig(const std::string& dir, const std::string& sid);
Error grantControl(const std::string& path, const std::string& sid);
bool validSid(std::string_view sid);

Error uninstallConfig(const std::string& dir);
// config.txt's content without the hook block: every exact copy of it, then every block edited
// inside (BEGIN line to END line). nullopt when there is no block, which includes a lone marker.
std::optional<std::string> withoutHookBlock(std::string_view config);

}  // namespace quillmere
