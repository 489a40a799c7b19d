// Setup and unsetup mode, both run elevated.
#pragma once

#include <string>
#include <vector>

namespace quillmere {

// Setup mode (-setup <SID>): hooks config.txt, writes the first gain file, grants the SID modify
// rights on it and records the SID as set up on this PC. 0 on success; 1 on a wrong argument
// count (silently) or after the failure notice.
int setup(const std::vector<std::string>& args);

// Unsetup mode (-unsetup [<SID>]), started elevated by uninstall mode: takes the user of the SID
// off this PC (see uninstallConfig): while others are set up, the gain file at 0 dB keeps the
// hook; otherwise the hook block comes out of config.txt (with a backup) and the gain file goes.
// 0 on success; 1 on a wrong argument count (silently) or after the failure notice.
int unsetup(const std::vector<std::string>& args);

}  // namespace quillmere
