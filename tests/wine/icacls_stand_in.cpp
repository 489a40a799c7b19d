// Test-only icacls.exe: records its whole command line (GetCommandLineW) in calls.log beside
// itself and answers like icacls. QUILLMERE_ICACLS_EXIT, when set, is the exit status to end
// with; a non-zero status comes with icacls's access-denied output.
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
    } else {
        wintool::err(file + ": Access is denied.\r\n");
        wintool::out("Successfully processed 0 files; Failed processing 1 files\r\n");
    }
    return exitStatus;
}
