// The flags that pick the modes other than service mode (the first argument after the program),
// and the command line that starts the program in one of them.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

inline constexpr std::string_view setupFlag = "-setup";
inline constexpr std::string_view unsetupFlag = "-unsetup";
inline constexpr std::string_view installFlag = "-install";
inline constexpr std::string_view uninstallFlag = "-uninstall";
// Service mode as a start at sign-in starts it: no pairing-code notice, and silent when the port
// is taken.
inline constexpr std::string_view backgroundFlag = "-background";

// "\"<program>\" <flag>", the form Windows keeps for the Run value and the Apps entry's
// UninstallString: the program always in double quotes (a path without blanks too).
inline std::string modeCommand(std::string_view program, std::string_view flag) {
    std::string command;
    command.reserve(program.size() + flag.size() + 3);
    command.append("\"").append(program).append("\" ").append(flag);
    return command;
}

}  // namespace quillmere
