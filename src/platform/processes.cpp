// What both platforms share of processes (see processes.h).
#include "platform/processes.h"

namespace quillmere::platform {

std::string notEndedWithin(std::string_view what, std::chrono::seconds limit) {
    return std::string(what) + " did not end within " + std::to_string(limit.count()) + " s";
}

}  // namespace quillmere::platform
