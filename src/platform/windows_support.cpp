// UTF-8 <-> UTF-16 and the error and path helpers that the Windows files share.
#include "platform/windows_support.h"

#include <algorithm>

#include "platform/system.h"
#include "text.h"

namespace quillmere::win {

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

}  // namespace

std::wstring widen(std::string_view text) {
    const std::u16string units = toUtf16(text);
    std::wstring out(units.begin(), units.end());
    // A NUL would cut every Windows string short.
    std::replace(out.begin(), out.end(), L'\0', static_cast<wchar_t>(replacementCharacter));
    return out;
}

std::string narrow(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char16_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() &&
            static_cast<char16_t>(text[i + 1]) >= 0xDC00 && static_cast<char16_t>(text[i + 1]) <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = replacementCharacter;
        }
        appendUtf8(out, c);
    }
    return out;
}

Error callError(std::string_view call, DWORD code) {
    return Error(std::string(call) + ": " + platform::errorText(code));
}

bool isAbsolute(std::wstring_view path) {
    const bool driveLetter = path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') ||
                                                  (path[0] >= L'a' && path[0] <= L'z'));
    if (driveLetter && path[1] == L':' && isSeparator(path[2])) return true;
    return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
}

}  // namespace quillmere::win
