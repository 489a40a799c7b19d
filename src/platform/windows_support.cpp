// UTF-8 <-> UTF-16 and the error and path helpers that the Windows files share.
#include "platform/windows_support.h"

#include <algorithm>

#include "text.h"

namespace quillmere::win {

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

}  // namespace

std::wstring widen(std::string_view text) {
    const std::u16string units = toUtf16(text);
    // wchar_t is 16 bits on Windows, so each UTF-16 unit becomes one character and surrogate pairs
    // stay pairs.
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
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            // The extra ++i skips the second half.
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A surrogate without its partner, including a high one at the very end, has no valid
            // UTF-8 form.
            c = replacementCharacter;
        }
        appendUtf8(out, c);
    }
    return out;
}

std::string systemText(unsigned long code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to its own memory in buffer, hence the
    // cast of its address. IGNORE_INSERTS leaves placeholders such as %1 as text, as no arguments
    // are passed for them.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    const win::LocalMemory owner(buffer);
    if (length == 0) return "Windows error " + std::to_string(code);
    std::wstring_view text(buffer, length);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.remove_suffix(1);
    // A few system texts span lines; error texts are one line.
    std::string line;
    // A CR LF inside the text becomes one space: the CR is dropped and the LF replaced.
    for (const char c : narrow(text)) {
        if (c == '\n') {
            line.push_back(' ');
        } else if (c != '\r') {
            line.push_back(c);
        }
    }
    return line;
}

Error callError(std::string_view call, DWORD code) { return Error(std::string(call) + ": " + systemText(code)); }

bool isAbsolute(std::wstring_view path) {
    // The size test comes first and also covers the reads of path[1] and path[2] below. "C:\EQ"
    // and "\\server\share" pass; "C:EQ" and "\EQ" do not, as they depend on the current folder or
    // drive.
    const bool driveLetter = path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') ||
                                                  (path[0] >= L'a' && path[0] <= L'z'));
    if (driveLetter && path[1] == L':' && isSeparator(path[2])) return true;
    return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
}

}  // namespace quillmere::win
