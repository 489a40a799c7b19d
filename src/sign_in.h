// Starting at sign-in: the value of the user's Run key that starts the program in the background,
// and the choice that Settings → Apps → Startup and Task Manager keep beside it (StartupApproved).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "build_config.h"
#include "error.h"

namespace quillmere {

// The name of both values: the install name.
inline constexpr std::string_view signInValueName = QUILLMERE_INSTALL_NAME;

// The Run value for a copy: its quoted path, a space and -background.
std::string signInCommand(std::string_view copy);

// The program a command line starts: up to the first blank outside quotes, without the quotes.
std::string commandProgram(std::string_view command);

// A StartupApproved value: 4 bytes of status, little-endian (02 enabled, 03 disabled, as Task
// Manager writes them), then the time of the change as a FILETIME (100 ns ticks since 1601,
// little-endian). Made from a time in nanoseconds since 1970.
std::string approvalBytes(bool enabled, std::int64_t unixNanos);
// Whether such a value says disabled: its first byte is odd. An empty value does not.
bool approvalDisabled(std::string_view bytes);

// Whether the program starts at sign-in as self: the Run value exists and names self (letter
// case aside), and StartupApproved, when present, does not say disabled.
bool startsAtSignIn(const std::optional<std::string>& run, const std::optional<std::string>& approval,
                    std::string_view self);

// The same, read from the user's registry for the running copy.
bool startsAtSignIn();

// Turns starting at sign-in on or off for the running copy as Task Manager does, by writing
// StartupApproved; first writes the Run value when it is missing or names another copy, so that
// the icon's menu, Settings and Task Manager show the same state.
Error setStartAtSignIn(bool on);

}  // namespace quillmere
