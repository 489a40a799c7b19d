// Files and folders. All text is UTF-8; file errors read "<operation> <path>: <system text>".
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "platform/file_errors.h"

namespace quillmere::platform {

// Programs folder used when ProgramFiles is empty or unset.
extern const char* const defaultProgramFiles;

// Metadata of a path, following links: "stat <path>: ..." on failure.
Error statPath(const std::string& path);

// Reads a whole file: "open <path>: ..." or "read <path>: ...".
Result<std::string> readFile(const std::string& path);

// Creates a folder with every missing parent; an existing folder is success. "mkdir <path>: ...".
Error makeDirs(const std::string& path, unsigned perm);

// Deletes a file: true when it was deleted, false when there was none. "remove <path>: ...".
Result<bool> deleteFile(const std::string& path);

// Removes a folder only when it is empty, never anything inside it: true when it was removed,
// false when there was none; a folder that is not empty is an error. "remove <path>: ...".
Result<bool> removeEmptyFolder(const std::string& path);

// The name replaceFile gives, beside the file it replaces, to the new bytes until they are in
// place.
inline constexpr std::string_view newFileSuffix = ".new";

// Puts data in the place of the file at path in one step, so that a failure at any point
// leaves the old file whole: the data goes to path + newFileSuffix, is flushed to the disk and
// renamed over path. Windows refuses to replace a program file that is still mapped but lets it
// be renamed: the old file then goes to aside first (a name the caller found free; none when
// empty), and comes back when the new one cannot take its place. The temporary file does not
// outlive a failure. Errors: "open", "write", "flush" or "close" of the temporary file, or
// "rename" and path.
Error replaceFile(const std::string& path, std::string_view data, unsigned perm, const std::string& aside);
// Files in Equalizer APO's config folder. Its installer gives every user of the PC full access to
// that folder, so whatever stands at a name there may have been put there by someone else: a
// link, a folder, a FIFO, a device, a huge file. These functions open dir/name itself, never what a
// link there points to, never wait on a FIFO or device, and use it only when it is a regular file;
// otherwise the error is "<operation> <path>: is a link" or "...: is not a regular file", and
// nothing is written. On Windows an open that Equalizer APO (which reads with read sharing alone)
// or its editor (which saves with no sharing) holds up is tried again every few milliseconds for
// up to 2 s before its error counts.
inline constexpr std::string_view isLink = "is a link";
inline constexpr std::string_view notRegularFile = "is not a regular file";

// For the modes that run with administrator rights (setup, unsetup): from now on the folder itself
// must be no link ("<operation> <dir>: is a link") and, on Windows, each file's final path must lie
// directly inside the folder's ("<operation> <path>: is outside <dir>").
void confineConfigFiles(bool on);

// Reads dir/name whole when it holds at most limit bytes. A larger file is not read further:
// "<name> is larger than <limit>" (in MiB when a whole number of them, else in bytes).
Result<std::string> readConfigFile(const std::string& dir, std::string_view name, std::size_t limit);

// A file's identity, the same by whatever path it is reached: device and inode on POSIX, volume
// serial number and file index on Windows.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

// A file read whole, and which file it was.
struct FileRead {
    std::string text;
    FileIdentity identity;
};

// Reads dir/name, where name is a relative path in '/' form, for a reader that must stay below
// dir and never wait (the sound check). Each element of name must be a plain name (no "", "."
// or ".."), each folder on the way a folder and the file a regular file, none of them a link (a
// symbolic link, a junction, any reparse point; on Windows the file's final path must also be
// dir's own followed by name): "<op> <path>: is a link", "...: is not a regular file" or
// "...: is outside <dir>". A file of more than limit bytes is not read (largerThan). Nothing
// waits: not on a FIFO or device, and on Windows not for a file that another program holds,
// which fails at once with the system's text instead of being tried again.
Result<FileRead> readFileBelow(const std::string& dir, std::string_view name, std::size_t limit);

// Writes data from the start of dir/name, creating it if missing (owner-only), then cuts it to the
// data's length. Never emptied first, so a reader sees the old bytes or the new ones, and rewritten
// in place, so the file keeps its identity and the rights granted on it.
// Errors: "open", "write", "truncate" or "close".
Error overwriteConfigFile(const std::string& dir, std::string_view name, std::string_view data);

// Appends data to the existing dir/name in one write; never creates it. Errors: "open" or "write".
Error appendConfigFile(const std::string& dir, std::string_view name, std::string_view data);

// Deletes dir/name: true when it was deleted, false when there was none. "remove <path>: ...".
Result<bool> deleteConfigFile(const std::string& dir, std::string_view name);

// A file kept open, as checked, until this is destroyed. On Windows it is open without delete
// sharing, so meanwhile its name can be neither deleted, renamed nor replaced.
class HeldFile {
public:
    HeldFile() = default;
    HeldFile(HeldFile&& other) noexcept : handle_(std::exchange(other.handle_, closed)) {}
    HeldFile& operator=(HeldFile&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile();

private:
    friend Result<HeldFile> holdConfigFile(const std::string& dir, std::string_view name);
    static constexpr std::intptr_t closed = -1;  // INVALID_HANDLE_VALUE on Windows, no fd elsewhere
    explicit HeldFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = closed;
};

// Opens dir/name for reading, checked as above, and keeps it open. Errors: "open".
Result<HeldFile> holdConfigFile(const std::string& dir, std::string_view name);

// Reads dir/name as readConfigFile does (the same checks, limit and errors), afresh at every
// read(), for a caller that reads one file over and over: the service reads config.txt for
// every status request. On POSIX the file stays open from one read to the next while its name
// still leads to it (same device and inode, regular, no link), so a read is one look at the name
// and one read from the start rather than an open, a look, a read and a close. On Windows each
// read opens the file anew: a handle kept open would stop Equalizer APO's editor, which saves
// without sharing. The text read stays valid until the next read().
class ConfigFileReader {
public:
    ConfigFileReader() = default;
    ConfigFileReader(const ConfigFileReader&) = delete;
    ConfigFileReader& operator=(const ConfigFileReader&) = delete;
    ~ConfigFileReader();

    Result<std::string_view> read(const std::string& dir, std::string_view name, std::size_t limit);

private:
    // A read through readConfigFile, kept as the text read.
    Result<std::string_view> readAfresh(const std::string& dir, std::string_view name, std::size_t limit);
    void close();
    static constexpr std::intptr_t closed = -1;
    std::string dir_, name_, path_;  // what the open file was opened as
    std::intptr_t handle_ = closed;
    std::uint64_t device_ = 0, inode_ = 0;
    std::string content_;  // its buffer is kept from one read to the next
};

}  // namespace quillmere::platform
