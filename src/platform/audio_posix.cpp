// POSIX stand-in: the output devices are files in a folder (see audio.h).
#include "platform/audio.h"

#include <filesystem>
#include <string_view>

#include "platform/files.h"
#include "platform/system.h"

namespace quillmere::platform {

namespace {

constexpr std::string_view audioFolderVariable = "QUILLMERE_AUDIO_FOLDER";
constexpr std::string_view defaultFileName = "default";

// The value of "<key>=<value>" in text, or nothing.
std::optional<std::string> field(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
            return std::string(line.substr(key.size() + 1));
    }
    return std::nullopt;
}

bool yes(std::string_view text, std::string_view key) { return field(text, key) == "1"; }

}  // namespace

Result<std::vector<OutputDevice>> outputDevices() {
    std::vector<OutputDevice> devices;
    const std::string folder = getEnv(audioFolderVariable);
    if (folder.empty()) return devices;
    std::error_code ec;
    std::filesystem::directory_iterator entries(folder, ec);
    if (ec == std::errc::no_such_file_or_directory) return devices;
    if (ec) return Error("read " + folder + ": " + ec.message());
    for (const auto& entry : entries) {
        const std::string id = entry.path().filename().string();
        if (id == defaultFileName || !entry.is_regular_file(ec)) continue;
        auto text = readFile(entry.path().string());
        if (text.failed()) return text.error();
        if (!yes(*text, "active")) continue;
        devices.push_back({id, field(*text, "name").value_or(""), yes(*text, "apo"), yes(*text, "effects")});
    }
    return devices;
}

std::optional<std::string> defaultOutputDevice() {
    const std::string folder = getEnv(audioFolderVariable);
    if (folder.empty()) return std::nullopt;
    auto text = readFile(folder + "/" + std::string(defaultFileName));
    if (text.failed()) return std::nullopt;
    std::string id = text->substr(0, text->find_first_of("\r\n"));
    if (id.empty()) return std::nullopt;
    return id;
}

struct OutputDeviceWatch::Impl {};

OutputDeviceWatch::OutputDeviceWatch(std::function<void()>) {}
OutputDeviceWatch::~OutputDeviceWatch() = default;

}  // namespace quillmere::platform
