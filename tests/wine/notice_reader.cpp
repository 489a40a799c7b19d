// Test-only reader of notices: waits for an open message box (a visible top-level window of the
// dialog class "#32770"), prints its title and its text as UTF-8 and presses its OK button.
//
//   notice-reader [--wait SECONDS] [--keep]
//
// Output on success: {"title":"...","text":"..."} and a line feed. --keep leaves the box open.
// Exit status: 0 when a notice was read (and, without --keep, has closed after OK), 1 when none
// appeared within the wait (default 30 s), 2 when it did not close after OK, 3 on bad usage.
#include <cwchar>
#include <string>

#include "win_tool.h"

namespace {

constexpr int messageTextId = 0xFFFF;  // the static control that holds a message box's text

struct Search {
    HWND found = nullptr;
};

BOOL CALLBACK visitTopLevel(HWND hwnd, LPARAM param) {
    wchar_t cls[16] = {};
    if (!IsWindowVisible(hwnd) || !GetClassNameW(hwnd, cls, 16) || std::wcscmp(cls, L"#32770") != 0)
        return TRUE;
    reinterpret_cast<Search*>(param)->found = hwnd;
    return FALSE;
}

std::wstring windowText(HWND hwnd) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
    const int n = GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()));
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    double waitSeconds = 30;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (std::wcscmp(argv[i], L"--keep") == 0) {
            keep = true;
        } else if (std::wcscmp(argv[i], L"--wait") == 0 && i + 1 < argc) {
            waitSeconds = std::wcstod(argv[++i], nullptr);
        } else {
            wintool::err("usage: notice-reader [--wait SECONDS] [--keep]\n");
            return 3;
        }
    }

    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(waitSeconds * 1000);
    Search search;
    for (;;) {
        EnumWindows(visitTopLevel, reinterpret_cast<LPARAM>(&search));
        // The text control is filled while the box is made; wait until it is there.
        if (search.found && GetDlgItem(search.found, messageTextId)) break;
        search.found = nullptr;
        if (GetTickCount64() >= deadline) {
            wintool::err("notice-reader: no notice appeared\n");
            return 1;
        }
        Sleep(50);
    }
    // A moment for the box to finish drawing, so that a screenshot taken next shows it whole.
    Sleep(300);

    const HWND box = search.found;
    const std::wstring title = windowText(box);
    const std::wstring text = windowText(GetDlgItem(box, messageTextId));
    wintool::out("{\"title\":" + wintool::jsonString(title) +
                 ",\"text\":" + wintool::jsonString(text) + "}\n");
    if (keep) return 0;

    const HWND ok = GetDlgItem(box, IDOK);
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
    for (int i = 0; i < 200 && IsWindow(box); ++i) Sleep(50);
    if (IsWindow(box)) {
        wintool::err("notice-reader: the notice did not close after OK\n");
        return 2;
    }
    return 0;
}
