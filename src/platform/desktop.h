// What the user sees of the program: notices.
#pragma once

#include <string_view>

#include "error.h"

namespace quillmere::platform {

// Shows a modal notice and returns when it is closed (POSIX: writes it to standard error).
void message(std::string_view title, std::string_view text);

}  // namespace quillmere::platform
