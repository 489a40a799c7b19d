// Test-only holder of a file, opened the way Equalizer APO and its editor open config.txt and
// the files it includes: Equalizer APO reads with CreateFile(GENERIC_READ, FILE_SHARE_READ), so no
// one may write meanwhile; its editor saves with share mode 0, so no one may even read.
//
//   file-holder read|none MILLISECONDS PATH
//
// Opens PATH with that sharing (trying again while another holds it, as Equalizer APO does),
// writes "held" and a line feed to standard output, keeps the file open for MILLISECONDS, closes
// it and ends with status 0. Status 2 when the file cannot be opened, 3 on bad usage.
#include <cwchar>
#include <string>

#include "win_tool.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 4 || (std::wcscmp(argv[1], L"read") != 0 && std::wcscmp(argv[1], L"none") != 0)) {
        wintool::err("usage: file-holder read|none MILLISECONDS PATH\n");
        return 3;
    }
    const bool editor = std::wcscmp(argv[1], L"none") == 0;
    const DWORD access = editor ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    const DWORD share = editor ? 0 : FILE_SHARE_READ;
    const DWORD milliseconds = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 5000 && file == INVALID_HANDLE_VALUE; ++attempt) {
        file = CreateFileW(argv[3], access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_SHARING_VIOLATION) break;
        if (file == INVALID_HANDLE_VALUE) Sleep(1);
    }
    if (file == INVALID_HANDLE_VALUE) {
        wintool::err("file-holder: cannot open " + wintool::utf8(argv[3]) + "\n");
        return 2;
    }
    wintool::out("held\n");
    Sleep(milliseconds);
    CloseHandle(file);
    return 0;
}
