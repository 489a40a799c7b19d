// Test-only Windows child for the process tests: reports what it was started with and ends
// the way it is told to. Writes straight to the standard handles, without C runtime buffering,
// so the order of its output on a shared pipe is the order of its writes.
//   child-probe args ...      each argument after "args", as the program sees it, NUL-ended
//   child-probe exit N        ends with exit status N (decimal or 0x hex, full 32 bits)
//   child-probe interleave    "out1" to stdout, "err1" to stderr, "out2" to stdout
//   child-probe flood N       N bytes to stdout, then "end" to stderr
//   child-probe stdin         the number of bytes read from standard input, or "error"
//   child-probe               (no arguments) its current folder, written to the file that
//                             QUILLMERE_PROBE_FOLDER_FILE names
//   child-probe sleep N       waits N seconds, then ends with exit status 0
//   child-probe silent-sleep N  closes its standard output and error, then sleeps like sleep
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"
#include "platform/windows_support.h"

namespace {

void put(DWORD which, std::string_view data) {
    const HANDLE handle = GetStdHandle(which);
    while (!data.empty()) {
        DWORD written = 0;
        if (!WriteFile(handle, data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) std::_Exit(90);
        data.remove_prefix(written);
    }
}

unsigned long number(const std::string& text) { return std::strtoul(text.c_str(), nullptr, 0); }

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = quillmere::platform::commandLine(argc, argv);
    if (args.size() == 1) {
        const std::string report = quillmere::platform::getEnv("QUILLMERE_PROBE_FOLDER_FILE");
        wchar_t folder[MAX_PATH * 4];
        const DWORD length = GetCurrentDirectoryW(MAX_PATH * 4, folder);
        if (report.empty() || length == 0 || length >= MAX_PATH * 4) return 91;
        const std::string text = quillmere::win::narrow(std::wstring_view(folder, length));
        const quillmere::win::FileHandle file(CreateFileW(quillmere::win::widen(report).c_str(), GENERIC_WRITE, 0,
                                                          nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        const bool whole = file && WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                           written == text.size();
        return whole ? 0 : 93;
    }
    if (args.size() < 2) return 91;
    const std::string& command = args[1];
    if (command == "args") {
        for (std::size_t i = 2; i < args.size(); ++i) {
            put(STD_OUTPUT_HANDLE, std::string_view(args[i].c_str(), args[i].size() + 1));
        }
    } else if (command == "exit" && args.size() == 3) {
        ExitProcess(static_cast<UINT>(number(args[2])));
    } else if (command == "interleave") {
        put(STD_OUTPUT_HANDLE, "out1");
        put(STD_ERROR_HANDLE, "err1");
        put(STD_OUTPUT_HANDLE, "out2");
    } else if (command == "flood" && args.size() == 3) {
        const std::string block(4096, 'x');
        for (unsigned long left = number(args[2]); left > 0;) {
            const unsigned long piece = left < block.size() ? left : block.size();
            put(STD_OUTPUT_HANDLE, std::string_view(block).substr(0, piece));
            left -= piece;
        }
        put(STD_ERROR_HANDLE, "end");
    } else if (command == "stdin") {
        unsigned long total = 0;
        char buffer[4096];
        DWORD got = 0;
        BOOL ok = TRUE;
        while ((ok = ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr)) && got > 0) {
            total += got;
        }
        put(STD_OUTPUT_HANDLE, ok ? std::to_string(total) : "error");
    } else if (command == "sleep" && args.size() == 3) {
        Sleep(static_cast<DWORD>(number(args[2]) * 1000));
    } else if (command == "silent-sleep" && args.size() == 3) {
        // The output ends at once; the process runs on.
        for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) CloseHandle(GetStdHandle(which));
        Sleep(static_cast<DWORD>(number(args[2]) * 1000));
    } else {
        return 92;
    }
    return 0;
}
