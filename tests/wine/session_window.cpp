// Test-only driver of the service's hidden session window, found by its class among the
// top-level windows (a message-only window would not be found).
//
//   session-window find            prints {"visible":false} once the window exists
//   session-window close           posts WM_CLOSE
//   session-window closeapp        sends WM_QUERYENDSESSION and WM_ENDSESSION with
//                                  ENDSESSION_CLOSEAPP, as the Restart Manager does
//
// Exit status: 0 done, 1 no window within 60 s, 2 WM_QUERYENDSESSION not answered with TRUE,
// 3 bad usage.
#include <cwchar>

#include "win_tool.h"

namespace {

constexpr wchar_t sessionClass[] = L"QuillmerePCConnect.Session";

HWND findWindow() {
    for (int i = 0; i < 1200; ++i) {
        if (HWND hwnd = FindWindowW(sessionClass, nullptr)) return hwnd;
        Sleep(50);
    }
    return nullptr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        wintool::err("usage: session-window find|close|closeapp\n");
        return 3;
    }
    const std::wstring command = argv[1];
    const HWND window = findWindow();
    if (!window) {
        wintool::err("session-window: no session window\n");
        return 1;
    }
    if (command == L"find") {
        wintool::out(IsWindowVisible(window) ? "{\"visible\":true}\n" : "{\"visible\":false}\n");
    } else if (command == L"close") {
        PostMessageW(window, WM_CLOSE, 0, 0);
    } else if (command == L"closeapp") {
        DWORD_PTR answer = 0;
        SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, SMTO_NORMAL, 5000, &answer);
        if (answer != TRUE) return 2;
        SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_NORMAL, 10000, &answer);
    } else {
        wintool::err("session-window: unknown command\n");
        return 3;
    }
    return 0;
}
