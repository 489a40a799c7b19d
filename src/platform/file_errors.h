// The texts of failed file operations, the same on both platforms; below the files themselves,
// so that what the platform's files share can report errors too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"

namespace quillmere::platform {

// "<name> is larger than <limit>", the text both platforms give for a file over its limit.
std::string largerThan(std::string_view name, std::size_t limit);

// "<operation> <path>: <reason>", the form of every failed file operation: fileRefused with
// this layer's own reason (isLink, notRegularFile, ...), fileError with the system's text for
// an error code (errno or GetLastError value).
Error fileRefused(std::string_view operation, std::string_view path, std::string_view reason);
Error fileError(std::string_view operation, std::string_view path, unsigned long code);

}  // namespace quillmere::platform
