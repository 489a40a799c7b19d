// The mode dispatch: which mode the command line asks for.
#pragma once

#include <string>
#include <vector>

#include "mode_flags.h"

namespace quillmere {

// Picks the mode from the arguments (args[0] is the program) and returns the exit status.
int runMain(const std::vector<std::string>& args);

}  // namespace quillmere
