#include "gain_file.h"

#include <charconv>
#include <cmath>

#include "paths.h"
#include "platform/files.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "text.h"

namespace quillmere {

Result<std::string> configDir() { return configDir(platform::registeredConfigPath()); }

Result<std::string> configDir(const std::optional<std::string>& registered) {
    // A folder counts when its config.txt entry can be found, which also proves the folder.
    const auto holdsConfig = [](const std::string& dir) {
        return !platform::statPath(joinPath({dir, configFileName}));
    };
    if (registered && !registered->empty()) {
        std::string dir = cleanPath(*registered);
        if (holdsConfig(dir)) return dir;
    }
    std::string programs = platform::getEnv("ProgramFiles");
    if (programs.empty()) programs = platform::defaultProgramFiles;
    std::string dir = joinPath({programs, "EqualizerAPO", "config"});
    if (!holdsConfig(dir)) {
        return Error("Equalizer APO 기본 설정을 찾지 못했습니다. Equalizer APO 설치 및 출력 장치 "
                     "선택을 먼저 확인하세요.");
    }
    return dir;
}

double gainDecibels(std::int64_t gain) {
    // 20·log10(gain/100) as ln × log10(e), the double nearest log10(e) being 0.4342944819032518:
    // the form the gain file was first defined by, which every test table follows.
    return std::log(static_cast<double>(gain) / 100.0) * 0.4342944819032518 * 20;
}

std::string gainFileText(std::int64_t gain) {
    const double db = gainDecibels(gain);
    char number[32];
    // to_chars is correctly rounded and ignores the locale.
    auto end = std::to_chars(number, number + sizeof number, db, std::chars_format::fixed, 4).ptr;
    std::string text = std::string(ownComment) + "\r\n" + std::string(allDevicesPostMix) + "Preamp: ";
    text.append(number, end);
    text += " dB\r\n";
    return text;
}

Result<std::string> readConfig(const std::string& dir) {
    return platform::readConfigFile(dir, configFileName, configLimit);
}

bool holdsHook(std::string_view configText) { return containsLowerAscii(configText, hookDirective); }

bool hooked(const std::string& dir) {
    auto content = readConfig(dir);
    return !content.failed() && holdsHook(*content);
}

Error writeGainFile(const std::string& dir, std::int64_t gain) {
    if (!gainInRange(gain)) return Error(std::string(gainRangeText));
    if (!hooked(dir)) return Error("Equalizer APO connection missing; run installer again");
    // Overwritten, never emptied first: Equalizer APO may read it at any moment.
    return platform::overwriteConfigFile(dir, gainFileName, gainFileText(gain));
}

}  // namespace quillmere
