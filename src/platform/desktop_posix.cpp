// POSIX stand-in: notices go to standard error (see desktop.h).
#include "platform/desktop.h"

#include <unistd.h>

#include <string>

#include "platform/posix_support.h"
#include "text.h"

namespace quillmere::platform {

void message(std::string_view title, std::string_view text) {
    // Always UTF-8, as a Windows notice always holds valid text.
    const std::string out = "== " + replaceInvalidUtf8(title) + " ==\n" + replaceInvalidUtf8(text) + "\n";
    posix::writeAll(STDERR_FILENO, out);
}

}  // namespace quillmere::platform
