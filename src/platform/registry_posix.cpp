// POSIX stand-in: there is no registry (see registry.h).
#include "platform/registry.h"

namespace quillmere::platform {

std::optional<std::string> registeredConfigPath() { return std::nullopt; }

}  // namespace quillmere::platform
