#include "bridge.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "build_config.h"
#include "paths.h"
#include "platform.h"
#include "text.h"
#include "token_store.h"

namespace quillmere {

std::string hexToken(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::string randomToken() {
    std::array<std::uint8_t, 32> bytes{};
    platform::randomBytes(bytes);
    return hexToken(bytes);
}

std::string pairingCode(std::span<const std::uint8_t, 4> bytes) {
    const std::uint32_t n = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                            (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    std::string digits = std::to_string(n % 100'000'000u);
    return std::string(8 - digits.size(), '0') + digits;
}

std::unique_ptr<bridge> newBridge(std::string dir) {
    std::array<std::uint8_t, 4> codeBytes{};
    platform::randomBytes(codeBytes);
    auto b = std::make_unique<bridge>();
    b->token = randomToken();
    b->code = pairingCode(codeBytes);
    b->dir = std::move(dir);
    b->window = b->now();
    b->allowed = QUILLMERE_ALLOWED_ORIGIN;
    return b;
}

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

namespace {

constexpr std::string_view gainRangeText = "gain must be between 100 and 200";

}  // namespace

Error writeGainFile(const std::string& dir, std::int64_t gain) {
    if (!gainInRange(gain)) return Error(std::string(gainRangeText));
    if (!hooked(dir)) return Error("Equalizer APO connection missing; run installer again");
    // Overwritten, never emptied first: Equalizer APO may read it at any moment.
    return platform::overwriteConfigFile(dir, gainFileName, gainFileText(gain));
}

bool bridge::configured() const {
    auto content = configReader.read(dir, configFileName, configLimit);
    return !content.failed() && holdsHook(*content);
}

void bridge::noteOwnFiles(bool hooked, bool writeFailed) {
    if (hooked == hookSeen && writeFailed == gainWriteFailed) return;
    hookSeen = hooked;
    gainWriteFailed = writeFailed;
    if (ownFilesChanged) ownFilesChanged();
}

Error bridge::apply(std::int64_t newGain) {
    if (!serving) {
        if (!gainInRange(newGain)) return Error(std::string(gainRangeText));
    } else {
        Error err = writeGainFile(dir, newGain);
        noteOwnFiles(hookSeen, bool(err));
        if (err) return err;
    }
    gain = newGain;
    if (changed) changed();
    return {};
}

void bridge::useKeptToken(std::string path) {
    tokenFile = std::move(path);
    if (auto kept = loadToken(tokenFile)) {
        token = std::move(*kept);
        tokenKept = true;
        paired = true;
    }
}

void bridge::keepToken() {
    if (tokenKept || tokenFile.empty()) return;
    tokenKept = !saveToken(tokenFile, token);
}

void bridge::forget() {
    token = randomToken();
    tokenKept = false;
    paired = false;
    if (!tokenFile.empty() && platform::deleteFile(tokenFile).failed()) keepToken();
    if (changed) changed();
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Eight bytes at a time. The differences are gathered through a volatile, so the compiler
    // cannot stop at the first one.
    volatile std::uint64_t acc = 0;
    std::size_t i = 0;
    for (; i + 8 <= a.size(); i += 8) {
        std::uint64_t x = 0, y = 0;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        acc = acc | (x ^ y);
    }
    for (; i < a.size(); ++i) acc = acc | static_cast<std::uint8_t>(a[i] ^ b[i]);
    return acc == 0;
}

}  // namespace quillmere
