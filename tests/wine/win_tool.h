// Small helpers shared by the test-only Windows programs of the Wine suite: UTF-16 <-> UTF-8,
// unbuffered writes to a standard handle, a JSON string literal and the program's own folder.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace wintool {

inline std::string utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

// Text in a Windows code page, as a console program writes it to a pipe (949 on Korean Windows).
inline std::string inCodePage(std::wstring_view text, UINT codePage) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                        nullptr);
    return out;
}

// True when an environment variable is set to something.
inline bool envSet(const wchar_t* name) { return GetEnvironmentVariableW(name, nullptr, 0) > 1; }

// True when an environment variable holds exactly value.
inline bool envIs(const wchar_t* name, const wchar_t* value) {
    wchar_t buffer[64];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 64);
    return n > 0 && n < 64 && lstrcmpW(buffer, value) == 0;
}

inline std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// Writes all bytes to a handle (a standard handle or a file), without C runtime buffering.
inline bool writeAll(HANDLE handle, std::string_view data) {
    while (!data.empty()) {
        DWORD written = 0;
        if (!WriteFile(handle, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
            written == 0)
            return false;
        data.remove_prefix(written);
    }
    return true;
}

inline void out(std::string_view data) { writeAll(GetStdHandle(STD_OUTPUT_HANDLE), data); }
inline void err(std::string_view data) { writeAll(GetStdHandle(STD_ERROR_HANDLE), data); }

// A JSON string literal holding text (UTF-16 in, UTF-8 out).
inline std::string jsonString(std::wstring_view text) {
    std::string in = utf8(text), lit = "\"";
    for (unsigned char c : in) {
        if (c == '"' || c == '\\') {
            lit += '\\';
            lit += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            wsprintfA(buf, "\\u%04x", c);
            lit += buf;
        } else {
            lit += static_cast<char>(c);
        }
    }
    return lit + "\"";
}

inline std::wstring modulePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

inline std::wstring moduleFolder() {
    std::wstring path = modulePath();
    return path.substr(0, path.find_last_of(L'\\'));
}

// Appends one line to calls.log beside the running program; the Wine suite reads it back.
inline void record(std::string_view jsonObject) {
    const std::wstring log = moduleFolder() + L"\\calls.log";
    HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        err("stand-in: cannot open calls.log\n");
        ExitProcess(97);
    }
    std::string line(jsonObject);
    line += '\n';
    const bool ok = writeAll(file, line);
    CloseHandle(file);
    if (!ok) ExitProcess(97);
}

}  // namespace wintool
