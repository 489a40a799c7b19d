// POSIX stand-in: no sealing; the token file's mode 0600 keeps it the user's (see secrets.h).
#include "platform/secrets.h"

namespace quillmere::platform {

Result<std::string> protectForUser(std::string_view data) { return std::string(data); }

Result<std::string> unprotectForUser(std::string_view sealed) { return std::string(sealed); }

}  // namespace quillmere::platform
