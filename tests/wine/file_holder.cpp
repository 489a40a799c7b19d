// Test-only holder of a file, opened the way Equalizer APO and its editor open config.txt and
// the files it includes: Equalizer APO reads with CreateFile(GENERIC_READ, FILE_SHARE_READ), so no
// one may write meanwhile; its editor saves with share mode 0, so no one may even read. Or mapped
// as a program image, as the system holds the file of a program that runs (one that install
// cannot end, such as a copy started through another form of its path).
//
//   file-holder read|none|image MILLISECONDS PATH
//
// Opens PATH with that sharing (trying again while another holds it, as Equalizer APO does), or
// maps it as an image, writes "held" and a line feed to standard output, keeps the file for
// MILLISECONDS, lets it go and ends with status 0. Status 2 when the file cannot be opened or
// mapped, 3 on bad usage.
#include <cwchar>
#include <string>

#include "win_tool.h"

namespace {

int held(DWORD milliseconds) {
    wintool::out("held\n");
    Sleep(milliseconds);
    return 0;
}

int cannot(const char* what, const wchar_t* path) {
    wintool::err(std::string("file-holder: cannot ") + what + " " + wintool::utf8(path) + "\n");
    return 2;
}

// Maps the file as a loaded program's image is mapped: while the view exists, the file can be
// renamed but neither deleted nor replaced.
int mapImage(const wchar_t* path, DWORD milliseconds) {
    HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_EXECUTE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return cannot("open", path);
    HANDLE section = CreateFileMappingW(file, nullptr, PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr);
    CloseHandle(file);
    if (section == nullptr) return cannot("map", path);
    void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
    CloseHandle(section);
    if (view == nullptr) return cannot("map", path);
    const int status = held(milliseconds);
    UnmapViewOfFile(view);
    return status;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const bool image = argc == 4 && std::wcscmp(argv[1], L"image") == 0;
    if (argc != 4 || (!image && std::wcscmp(argv[1], L"read") != 0 && std::wcscmp(argv[1], L"none") != 0)) {
        wintool::err("usage: file-holder read|none|image MILLISECONDS PATH\n");
        return 3;
    }
    const DWORD milliseconds = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
    if (image) return mapImage(argv[3], milliseconds);
    const bool editor = std::wcscmp(argv[1], L"none") == 0;
    const DWORD access = editor ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    const DWORD share = editor ? 0 : FILE_SHARE_READ;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 5000 && file == INVALID_HANDLE_VALUE; ++attempt) {
        file = CreateFileW(argv[3], access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_SHARING_VIOLATION) break;
        if (file == INVALID_HANDLE_VALUE) Sleep(1);
    }
    if (file == INVALID_HANDLE_VALUE) return cannot("open", argv[3]);
    const int status = held(milliseconds);
    CloseHandle(file);
    return status;
}
