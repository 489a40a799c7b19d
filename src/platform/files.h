// Files and folders. All text is UTF-8; file errors read "<operation> <path>: <system text>".
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace quillmere::platform {

// Path separator of this platform: '\\' on Windows, '/' elsewhere.
extern const char pathSeparator;

// Programs folder used when ProgramFiles is empty or unset.
extern const char* const defaultProgramFiles;

// Metadata of a path, following links: "stat <path>: ..." on failure.
Error statPath(const std::string& path);

// Reads a whole file: "open <path>: ..." or "read <path>: ...".
Result<std::string> readFile(const std::string& path);

// Creates or truncates a file and writes data in one piece, rewriting it in place.
// perm holds POSIX permission bits; on Windows they only decide "not read-only".
// Errors: "open", "write" or "close", the path and the system's text.
Error writeFile(const std::string& path, std::string_view data, unsigned perm);

// Writes data from the start of a file, creating it if missing, and then cuts the file to
// the data's length: unlike writeFile it never leaves the file empty for a moment, so a reader
// sees the old bytes or the new ones. Errors: "open", "write", "truncate" or "close".
Error overwriteFile(const std::string& path, std::string_view data, unsigned perm);

// Appends data to an existing file in one write; never creates it.
// The close result is ignored. Errors: "open" or "write".
Error appendFile(const std::string& path, std::string_view data);

// Creates a folder with every missing parent; an existing folder is success. "mkdir <path>: ...".
Error makeDirs(const std::string& path, unsigned perm);

// Deletes a file: true when it was deleted, false when there was none. "remove <path>: ...".
Result<bool> deleteFile(const std::string& path);

// Removes a folder only when it is empty, never anything inside it: true when it was removed,
// false when there was none; a folder that is not empty is an error. "remove <path>: ...".
Result<bool> removeEmptyFolder(const std::string& path);

// The names replaceFile gives, beside the file it replaces, to the new bytes until they are in
// place and to an old file that Windows would not let it replace.
inline constexpr std::string_view newFileSuffix = ".new";
inline constexpr std::string_view oldFileSuffix = ".old";

// Puts data in the place of the file at path in one step, so that a failure at any point
// leaves the old file whole: the data goes to path + newFileSuffix, is flushed to the disk and
// renamed over path. Windows refuses to replace a program file that is still mapped but lets it
// be renamed: the old file then goes to path + oldFileSuffix first (replacing one there), and
// comes back when the new one cannot take its place. The temporary file does not outlive a
// failure. Errors: "open", "write", "flush" or "close" of the temporary file, or "rename"
// and path.
Error replaceFile(const std::string& path, std::string_view data, unsigned perm);

}  // namespace quillmere::platform
