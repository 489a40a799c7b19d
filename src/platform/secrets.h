// Secrets kept on disk for the current user alone.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace quillmere::platform {

// Seals data so that only the current user, on this PC, can open it again. Windows: DPAPI
// (CryptProtectData, user scope, no prompt, with entropy of the program's own), crypt32.dll
// loaded at run time from the system folder. POSIX stand-in: the bytes unchanged; the file that
// holds them is made owner-only instead.
Result<std::string> protectForUser(std::string_view data);

// Opens what protectForUser sealed. An error when the bytes are damaged, were sealed by another
// user or with other entropy, or crypt32.dll cannot be loaded.
Result<std::string> unprotectForUser(std::string_view sealed);

}  // namespace quillmere::platform
