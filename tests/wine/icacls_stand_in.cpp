// Test-only icacls.exe: records its whole command line (GetCommandLineW) in calls.log beside
// itself and answers like icacls. QUILLMERE_ICACLS_EXIT, when set, is the exit status to end
// with; a non-zero status comes with icacls's access-denied output, in English, or in Korean
// in code page 949 (as Korean Windows's icacls writes it) when QUILLMERE_ICACLS_KOREAN is set.
#include <cstdlib>
#include <string>

#include "win_tool.h"

#include <shellapi.h>

int main() {
    const wchar_t* commandLine = GetCommandLineW();
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(commandLine, &argc);
    const std::string file = argv && argc > 1 ? wintool::utf8(argv[1]) : std::string();

    char status[16] = {};
    const DWORD n = GetEnvironmentVariableA("QUILLMERE_ICACLS_EXIT", status, sizeof status);
    const int exitStatus = n > 0 && n < sizeof status ? std::atoi(status) : 0;

    wintool::record("{\"tool\":\"icacls\",\"module\":" + wintool::jsonString(wintool::modulePath()) +
                    ",\"cmdline\":" + wintool::jsonString(commandLine) + "}");
    if (exitStatus == 0) {
        wintool::out("processed file: " + file + "\r\n");
        wintool::out("Successfully processed 1 files; Failed processing 0 files\r\n");
    } else if (wintool::envSet(L"QUILLMERE_ICACLS_KOREAN")) {
        const std::wstring path = argv && argc > 1 ? argv[1] : L"";
        wintool::err(wintool::inCodePage(path + L": 액세스가 거부되었습니다.\r\n", 949));
        wintool::out(wintool::inCodePage(L"성공적으로 0개 파일을 처리했으며 1개 파일을 처리하지 못했습니다.\r\n", 949));
    } else {
        wintool::err(file + ": Access is denied.\r\n");
        wintool::out("Successfully processed 0 files; Failed processing 1 files\r\n");
    }
    return exitStatus;
}
