#include "modes.h"

#include "install.h"
#include "service.h"
#include "setup.h"
#include "uninstall.h"

namespace quillmere {

int runMain(const std::vector<std::string>& args) {
    const std::string_view flag = args.size() >= 2 ? std::string_view(args[1]) : std::string_view();
    if (flag == setupFlag) return setup(args);
    if (flag == installFlag) {
        install();
        return 0;
    }
    if (flag == uninstallFlag) {
        uninstall();
        return 0;
    }
    if (flag == unsetupFlag) return unsetup(args);
    if (flag == backgroundFlag) return runService(true);
    return runService();
}

}  // namespace quillmere
