// Windows: environment, random bytes, error texts, time and the command line (see system.h).
#include "platform/system.h"

#include "platform/windows_support.h"

#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

namespace quillmere::platform {

namespace {

using win::growing;
using win::narrow;
using win::widen;

// Splits a command line the way the C runtime builds argv. The program name ends at the
// first blank outside quotes and knows no escapes. In the arguments after it, 2n backslashes
// before a quote give n backslashes and the quote opens or closes quoting, 2n+1 give n and a
// literal quote, "" inside quotes is a literal quote, and other backslashes stay as they are.
std::vector<std::wstring> splitCommandLine(std::wstring_view line) {
    const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
    std::vector<std::wstring> args(1);
    std::size_t i = 0;
    for (bool quoted = false; i < line.size() && (quoted || !blank(line[i])); ++i) {
        if (line[i] == L'"') {
            quoted = !quoted;
        } else {
            args[0].push_back(line[i]);
        }
    }
    for (;;) {
        while (i < line.size() && blank(line[i])) ++i;
        if (i == line.size()) break;
        std::wstring& arg = args.emplace_back();
        bool quoted = false;
        while (i < line.size()) {
            std::size_t backslashes = 0;
            for (; i < line.size() && line[i] == L'\\'; ++i) ++backslashes;
            if (i < line.size() && line[i] == L'"') {
                arg.append(backslashes / 2, L'\\');
                if (backslashes % 2 == 1) {
                    arg.push_back(L'"');
                } else if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
                    arg.push_back(L'"');
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
                continue;
            }
            arg.append(backslashes, L'\\');
            if (i == line.size() || (!quoted && blank(line[i]))) break;
            arg.push_back(line[i++]);
        }
    }
    return args;
}

}  // namespace

void restrictLibraryLoading() {
    // Covers every later load by name, including those that system libraries make for
    // themselves. The libraries the program links are all known DLLs, which come from the
    // system folder before this line runs.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

std::string getEnv(std::string_view name) {
    const std::wstring wideName = widen(name);
    const auto value = growing<wchar_t>(
        [&](wchar_t* buffer, DWORD capacity) { return GetEnvironmentVariableW(wideName.c_str(), buffer, capacity); });
    return narrow({value.data.data(), value.data.size()});
}

std::string systemFolder() {
    const auto folder = growing<wchar_t>(
        [](wchar_t* buffer, DWORD capacity) { return GetSystemDirectoryW(buffer, capacity); });
    return narrow({folder.data.data(), folder.data.size()});
}

void randomBytes(std::span<std::uint8_t> out) {
    // bcrypt.dll is no known DLL: linked, it would be looked for beside the program first.
    using GenRandomFn = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG);
    static const GenRandomFn genRandom = win::systemFunction<GenRandomFn>(L"bcrypt.dll", "BCryptGenRandom");
    if (!genRandom) std::_Exit(2);
    while (!out.empty()) {
        const auto piece = static_cast<ULONG>(std::min<std::size_t>(out.size(), 1u << 30));
        if (!BCRYPT_SUCCESS(genRandom(nullptr, out.data(), piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            std::_Exit(2);
        }
        out = out.subspan(piece);
    }
}

std::string errorText(unsigned long code) { return win::systemText(code); }

void releaseFreedMemory() {}  // left to the process heap's own decommit policy

std::tm utcTime(std::time_t t) {
    std::tm tm{};
    ::gmtime_s(&tm, &t);
    return tm;
}

std::tm localTime(std::time_t t) {
    std::tm tm{};
    ::localtime_s(&tm, &t);
    return tm;
}

std::int64_t unixNanos() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    const auto ticks = static_cast<std::int64_t>((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
    constexpr std::int64_t ticksTo1970 = 116'444'736'000'000'000;  // 100 ns ticks from 1601 to 1970
    return (ticks - ticksTo1970) * 100;
}

std::vector<std::string> commandLine(int, char**) {
    // argv holds the arguments in the ANSI code page; the wide command line holds them whole.
    std::vector<std::string> args;
    for (const std::wstring& arg : splitCommandLine(GetCommandLineW())) args.push_back(narrow(arg));
    return args;
}

}  // namespace quillmere::platform
