// Setup and unsetup mode, both run elevated.
#pragma once

#include <string>
#include <vector>

namespace quillmere {

// Setup mode: hooks config.txt, writes the first gain file and grants the SID modify rights
// on it. 0 on success; 1 on a wrong argument count (silently) or after the failure notice.
int setup(const std::vector<std::string>& args);

// Unsetup mode, started elevated by uninstall mode: takes the hook block out of config.txt
// (with a backup) and then deletes the gain file, or resets it when config.txt still includes
// it elsewhere. 0 on success; 1 on a wrong argument count (silently) or after the failure notice.
int unsetup(const std::vector<std::string>& args);

}  // namespace quillmere
