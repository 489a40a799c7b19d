#include "token_store.h"

#include "install_folder.h"
#include "paths.h"
#include "platform.h"

namespace quillmere {

namespace {

// The first line of the sealed text: says what the file holds and in which form.
constexpr std::string_view tokenHeader = "quillmere-pairing-token 1\n";
constexpr std::size_t tokenLength = 64;
// Far more than any sealed token file; a larger one is not read.
constexpr std::size_t tokenFileLimit = 64 * 1024;

bool lowerHex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::string tokenFile() {
    if (!isAbsolutePath(platform::getEnv("LOCALAPPDATA"))) return {};
    return joinPath({installFolder(), tokenFileName});
}

std::string tokenFileText(std::string_view token) { return std::string(tokenHeader) + std::string(token) + "\n"; }

std::optional<std::string> tokenFromText(std::string_view text) {
    if (!text.starts_with(tokenHeader)) return std::nullopt;
    text.remove_prefix(tokenHeader.size());
    if (text.size() != tokenLength + 1 || text.back() != '\n') return std::nullopt;
    text.remove_suffix(1);
    if (!lowerHex(text)) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> loadToken(const std::string& path) {
    if (path.empty()) return std::nullopt;
    // Read as a file of a folder that others might have written to: no link followed, a regular
    // file only, bounded.
    const std::size_t cut = path.find_last_of(pathSeparator);
    if (cut == std::string::npos) return std::nullopt;
    auto sealed = platform::readConfigFile(path.substr(0, cut), std::string_view(path).substr(cut + 1), tokenFileLimit);
    if (sealed.failed()) return std::nullopt;
    auto text = platform::unprotectForUser(*sealed);
    if (text.failed()) return std::nullopt;
    return tokenFromText(*text);
}

Error saveToken(const std::string& path, std::string_view token) {
    const std::size_t cut = path.find_last_of(pathSeparator);
    if (path.empty() || cut == std::string::npos) return Error("no folder for the pairing token");
    if (Error err = platform::makeDirs(path.substr(0, cut), 0700)) return err;
    auto sealed = platform::protectForUser(tokenFileText(token));
    if (sealed.failed()) return sealed.error();
    return platform::replaceFile(path, *sealed, 0600, {});  // a data file: nothing maps it
}

}  // namespace quillmere
