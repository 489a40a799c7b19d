/*
 * Builds the error texts by joining strings: fileError looks up the system's words for a code and
 * passes them through fileRefused, so the form is set in one place, while largerThan returns bare
 * text, not an Error.
 */
#include "platform/file_errors.h"

#include "platform/system.h"

namespace quillmere::platform {

Error fileRefused(std::string_view operation, std::string_view path, std::string_view reason) {
    std::string text(operation);
    text.append(" ").append(path).append(": ").append(reason);
    return Error(std::move(text));
}

Error fileError(std::string_view operation, std::string_view path, unsigned long code) {
    return fileRefused(operation, path, errorText(code));
}

std::string largerThan(std::string_view name, std::size_t limit) {
    constexpr std::size_t mib = 1024 * 1024;
    // 2097152 gives "2 MiB" and 1500 gives "1500 bytes"; zero also divides evenly, so the first
    // test keeps it as "0 bytes".
    const std::string size = limit > 0 && limit % mib == 0 ? std::to_string(limit / mib) + " MiB"
                                                           : std::to_string(limit) + " bytes";
    return std::string(name) + " is larger than " + size;
}

}  // namespace quillmere::platform
