// The access token kept between runs, so that a page paired once stays paired: one file in the
// install folder, sealed for the current user (platform::protectForUser).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace quillmere {

inline constexpr std::string_view tokenFileName = "pairing-token.dat";

// LOCALAPPDATA\QuillmerePC\<tokenFileName>, wherever the program runs from; empty (no token is
// kept) when LOCALAPPDATA is unset or not absolute, as it would name a different place from
// every current folder.
std::string tokenFile();

// The bytes sealed into the file for a token, and the token they hold: nothing unless they are
// exactly such bytes for a token of 64 lower-case hexadecimal digits.
std::string tokenFileText(std::string_view token);
std::optional<std::string> tokenFromText(std::string_view text);

// The kept token when the file reads back whole and unseals; nothing when there is no file or
// it is damaged, foreign or larger than any token file, or is not a regular file of the user's
// own (a link, another's file, on POSIX a mode other than 0600: platform::readPrivateFile).
std::optional<std::string> loadToken(const std::string& path);

// Puts a file for token in place whole (a new file, made exclusively, renamed over whatever
// stood at path: platform::replaceFile), making the folder first when missing (owner-only).
Error saveToken(const std::string& path, std::string_view token);

}  // namespace quillmere
