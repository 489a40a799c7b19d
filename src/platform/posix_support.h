// What the POSIX stand-in's files share: an owner for file descriptors, the places of the
// stand-ins that are files, and whole-file writes that go on after interruptions.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"

namespace quillmere::posix {

// Owns a file descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// The POSIX stand-ins that are files in a folder named by an environment variable (the list
// of installed apps, the Start menu): the path of name in that folder, nothing when the
// variable is unset or empty.
std::optional<std::string> standInPath(std::string_view folderVariable, std::string_view name);

// Writes all of data, going on after interruptions; false with errno set on failure.
bool writeAll(int fd, std::string_view data);

// Writes data from the start of an open file, cuts the file to the data's length and closes it.
// Errors: "write", "truncate" or "close", the path and the system's text.
Error writeFrom0(Fd fd, const std::string& path, std::string_view data);

// Creates or empties the file at path (permission bits perm when it is made) and writes data:
// the stand-in's own files, which stand for registry entries and shortcuts. Errors: "open", or
// those of writeFrom0.
Error writeFile(const std::string& path, std::string_view data, unsigned perm);

}  // namespace quillmere::posix
