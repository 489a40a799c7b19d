// POSIX stand-in: there is no registry; the app entry is a file (see registry.h).
#include "platform/registry.h"

#include "platform/files.h"
#include "platform/posix_support.h"

namespace quillmere::platform {

std::optional<std::string> registeredConfigPath() { return std::nullopt; }

namespace {

constexpr std::string_view appsFolderVariable = "QUILLMERE_APPS_FOLDER";

}  // namespace

Error writeAppEntry(std::string_view key, const std::vector<RegistryValue>& values) {
    const auto path = posix::standInPath(appsFolderVariable, key);
    if (!path) return Error(std::string(appsFolderVariable) + " is not set: no list of installed apps");
    std::string text;
    for (const RegistryValue& value : values) {
        text += value.name + "=";
        if (const auto* number = std::get_if<std::uint32_t>(&value.data))
            text += "dword:" + std::to_string(*number);
        else
            text += std::get<std::string>(value.data);
        text += "\n";
    }
    return writeFile(*path, text, 0600);
}

Result<bool> deleteAppEntry(std::string_view key) {
    const auto path = posix::standInPath(appsFolderVariable, key);
    if (!path) return false;
    return deleteFile(*path);
}

}  // namespace quillmere::platform
