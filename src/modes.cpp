#include "modes.h"

#include "install.h"
#include "service.h"
#include "setup.h"
#include "uninstall.h"

namespace quillmere {

int runMain(const std::vector<std::string>& args) {
    if (args.size() >= 2 && args[1] == "-setup") return setup(args);
    if (args.size() >= 2 && args[1] == "-install") {
        install();
        return 0;
    }
    if (args.size() >= 2 && args[1] == "-uninstall") {
        uninstall();
        return 0;
    }
    if (args.size() >= 2 && args[1] == "-unsetup") return unsetup(args);
    if (args.size() >= 2 && args[1] == "-background") return runService(true);
    return runService();
}

}  // namespace quillmere
