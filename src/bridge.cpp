/*
 * Builds the service's state record and changes its token, gain and file flags. newBridge draws a
 * fresh code and token, and useKeptToken may then swap in the token of an earlier run. A callback
 * runs only after the fields it reports are stored. Nothing here takes `mu`; callers hold it where
 * the header asks.
 */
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
    // The remainder has at most eight digits, so the padding length cannot wrap below zero: bytes
    // 00 00 00 2A give 42 and "00000042", and FF FF FF FF gives "94967295".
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

bool bridge::configured() const {
    auto content = configReader.read(dir, configFileName, configLimit);
    return !content.failed() && holdsHook(*content);
}

void bridge::noteOwnFiles(bool hooked, bool writeFailed) {
    // Repeating the same findings stays silent, so `ownFilesChanged` runs once per change and not
    // once per request.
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
        // A failed write leaves `gain` at its previous value and skips `changed`; only the write
        // flag records the failure.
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
    // Must be cleared before keepToken, which returns early while it is set and would then leave
    // the old token in a file that could not be deleted.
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
    // For 19 bytes this runs twice, and the loop below takes the last three singly. memcpy is used
    // because the views need not be aligned.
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
