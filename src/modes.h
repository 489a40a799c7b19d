// The mode dispatch: which mode the command line asks for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// The flags that pick the modes other than service mode, the first argument after the program.
inline constexpr std::string_view setupFlag = "-setup";
inline constexpr std::string_view unsetupFlag = "-unsetup";
inline constexpr std::string_view installFlag = "-install";
inline constexpr std::string_view uninstallFlag = "-uninstall";
// Service mode as a start at sign-in starts it: no pairing-code notice, and silent when the port
// is taken.
inline constexpr std::string_view backgroundFlag = "-background";

// Picks the mode from the arguments (args[0] is the program) and returns the exit status.
int runMain(const std::vector<std::string>& args);

}  // namespace quillmere
