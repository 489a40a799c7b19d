// What both platforms' files share: config.txt read afresh (see files.h).
#include "platform/files.h"

namespace quillmere::platform {

Result<std::string_view> ConfigFileReader::readAfresh(const std::string& dir, std::string_view name,
                                                     std::size_t limit) {
    auto content = readConfigFile(dir, name, limit);
    if (content.failed()) return content.error();
    content_ = std::move(*content);
    return std::string_view(content_);
}

}  // namespace quillmere::platform
