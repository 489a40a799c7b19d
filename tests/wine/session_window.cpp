// Test-only driver of the service's hidden session window and its notification-area icon. The
// window is found by its class among the top-level windows (a message-only window would not be).
//
//   session-window find              prints {"visible":false} once the window exists
//   session-window close             posts WM_CLOSE
//   session-window closeapp          sends WM_QUERYENDSESSION and WM_ENDSESSION with
//                                    ENDSESSION_CLOSEAPP, as the Restart Manager does
//   session-window icons             prints as JSON lines {"class":"...","rect":[l,t,r,b]} the
//                                    icon windows of Wine's standalone tray and the taskbar of a
//                                    virtual desktop, which paints its icons at its right end
//   session-window callback EVENT X Y   posts the icon's callback message as the taskbar does
//                                    (version 4): EVENT contextmenu, select or balloonclick (a
//                                    click on the icon's balloon), anchor X,Y
//   session-window menu              waits for an open popup menu; prints {"rect":[...]}
//   session-window keys KEY...       presses keys in the open menu: down, return, escape
//   session-window command ID        posts WM_COMMAND as a menu item with that id would
//   session-window remove-icon       deletes the program's icon, as a crashed taskbar loses it
//   session-window taskbar-created   posts the "TaskbarCreated" message to the window
//   session-window session EVENT     posts WM_WTSSESSION_CHANGE as Windows does for the window's
//                                    own session: EVENT console-connect, console-disconnect or
//                                    lock (WTS_CONSOLE_CONNECT, WTS_CONSOLE_DISCONNECT,
//                                    WTS_SESSION_LOCK), with this process's session id
//   session-window notices           prints how many notices of the program are open
//   session-window tooltips          prints as JSON lines the texts of the tray's tooltip
//                                    controls (read from the tray's process memory)
//
// Exit status: 0 done, 1 no window (or menu) within the wait, 2 WM_QUERYENDSESSION not
// answered with TRUE, 3 bad usage; each failure says why on standard error.
#include <cwchar>
#include <string>

#include "win_tool.h"

#include <commctrl.h>
#include <shellapi.h>

namespace {

constexpr wchar_t sessionClass[] = L"QuillmerePCConnect.Session";
constexpr UINT iconMessage = WM_APP + 1;  // the program's callback message
constexpr UINT iconId = 1;

HWND findWindow() {
    for (int i = 0; i < 1200; ++i) {
        if (HWND hwnd = FindWindowW(sessionClass, nullptr)) return hwnd;
        Sleep(50);
    }
    return nullptr;
}

std::string rectJson(HWND hwnd) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    char buf[96];
    wsprintfA(buf, "[%ld,%ld,%ld,%ld]", r.left, r.top, r.right, r.bottom);
    return buf;
}

BOOL CALLBACK printChild(HWND hwnd, LPARAM) {
    wchar_t cls[64] = {};
    GetClassNameW(hwnd, cls, 64);
    if (IsWindowVisible(hwnd))
        wintool::out("{\"class\":" + wintool::jsonString(cls) + ",\"rect\":" + rectJson(hwnd) + "}\n");
    return TRUE;
}

BOOL CALLBACK visitTray(HWND hwnd, LPARAM) {
    wchar_t cls[64] = {};
    GetClassNameW(hwnd, cls, 64);
    if (std::wcscmp(cls, L"__winex11_standalone_tray") == 0) EnumChildWindows(hwnd, printChild, 0);
    if (std::wcscmp(cls, L"Shell_TrayWnd") == 0) printChild(hwnd, 0);
    return TRUE;
}

struct Found {
    const wchar_t* cls;
    DWORD pid;
    HWND hwnd = nullptr;
    int count = 0;
};

BOOL CALLBACK visitClass(HWND hwnd, LPARAM param) {
    auto* found = reinterpret_cast<Found*>(param);
    wchar_t cls[64] = {};
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (IsWindowVisible(hwnd) && GetClassNameW(hwnd, cls, 64) && std::wcscmp(cls, found->cls) == 0 &&
        (found->pid == 0 || pid == found->pid)) {
        found->hwnd = hwnd;
        ++found->count;
    }
    return TRUE;
}

HWND openMenu() {
    for (int i = 0; i < 200; ++i) {
        Found menu{L"#32768", 0};
        EnumWindows(visitClass, reinterpret_cast<LPARAM>(&menu));
        if (menu.hwnd) return menu.hwnd;
        Sleep(50);
    }
    return nullptr;
}

// The tooltip texts of one tooltip control of another process: its messages take pointers,
// so the TOOLINFO and the text buffer live in that process's memory.
void printTooltips(HWND control) {
    DWORD pid = 0;
    GetWindowThreadProcessId(control, &pid);
    HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (!process) return;
    constexpr std::size_t chars = 1024;
    const std::size_t size = sizeof(TOOLINFOW) + chars * sizeof(wchar_t);
    auto* remote = static_cast<char*>(VirtualAllocEx(process, nullptr, size, MEM_COMMIT, PAGE_READWRITE));
    if (remote) {
        const auto count = static_cast<int>(SendMessageW(control, TTM_GETTOOLCOUNT, 0, 0));
        for (int i = 0; i < count; ++i) {
            TOOLINFOW info{};
            info.cbSize = sizeof info;
            info.lpszText = reinterpret_cast<wchar_t*>(remote + sizeof(TOOLINFOW));
            const wchar_t empty = 0;
            WriteProcessMemory(process, remote, &info, sizeof info, nullptr);
            WriteProcessMemory(process, remote + sizeof(TOOLINFOW), &empty, sizeof empty, nullptr);
            if (!SendMessageW(control, TTM_ENUMTOOLSW, i, reinterpret_cast<LPARAM>(remote))) continue;
            std::wstring text(chars, L'\0');
            ReadProcessMemory(process, remote + sizeof(TOOLINFOW), text.data(), chars * sizeof(wchar_t), nullptr);
            text.resize(std::wcslen(text.c_str()));
            wintool::out("{\"text\":" + wintool::jsonString(text) + "}\n");
        }
        VirtualFreeEx(process, remote, 0, MEM_RELEASE);
    }
    CloseHandle(process);
}

BOOL CALLBACK visitTooltips(HWND hwnd, LPARAM) {
    wchar_t cls[64] = {};
    if (GetClassNameW(hwnd, cls, 64) && std::wcscmp(cls, L"tooltips_class32") == 0) printTooltips(hwnd);
    return TRUE;
}

UINT key(const std::wstring& name) {
    if (name == L"down") return VK_DOWN;
    if (name == L"return") return VK_RETURN;
    if (name == L"escape") return VK_ESCAPE;
    return 0;
}

int usage() {
    wintool::err("usage: session-window COMMAND [ARGUMENTS]\n");
    return 3;
}

int noMenu() {
    wintool::err("session-window: no open menu\n");
    return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return usage();
    const std::wstring command = argv[1];
    if (command == L"icons") {
        EnumWindows(visitTray, 0);
        return 0;
    }
    if (command == L"tooltips") {
        EnumWindows(visitTooltips, 0);
        return 0;
    }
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
        if (answer != TRUE) {
            wintool::err("session-window: WM_QUERYENDSESSION not answered with TRUE\n");
            return 2;
        }
        SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_NORMAL, 10000, &answer);
    } else if (command == L"callback" && argc == 5) {
        const std::wstring event = argv[2];
        const UINT code = event == L"contextmenu"    ? WM_CONTEXTMENU
                          : event == L"balloonclick" ? NIN_BALLOONUSERCLICK
                                                     : NIN_SELECT;
        const int x = _wtoi(argv[3]), y = _wtoi(argv[4]);
        PostMessageW(window, iconMessage, MAKEWPARAM(x, y), MAKELPARAM(code, iconId));
    } else if (command == L"menu") {
        const HWND menu = openMenu();
        if (!menu) return noMenu();
        Sleep(300);  // drawn whole before a screenshot
        wintool::out("{\"rect\":" + rectJson(menu) + "}\n");
    } else if (command == L"keys") {
        const HWND menu = openMenu();
        if (!menu) return noMenu();
        for (int i = 2; i < argc; ++i) {
            const UINT vk = key(argv[i]);
            if (!vk) return usage();
            PostMessageW(menu, WM_KEYDOWN, vk, 1);
            PostMessageW(menu, WM_KEYUP, vk, 0xC0000001);
            Sleep(100);
        }
    } else if (command == L"command" && argc == 3) {
        PostMessageW(window, WM_COMMAND, MAKEWPARAM(_wtoi(argv[2]), 0), 0);
    } else if (command == L"remove-icon") {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = window;
        data.uID = iconId;
        if (!Shell_NotifyIconW(NIM_DELETE, &data)) {
            wintool::err("session-window: Shell_NotifyIcon NIM_DELETE failed\n");
            return 1;
        }
    } else if (command == L"session" && argc == 3) {
        const std::wstring event = argv[2];
        const WPARAM code = event == L"console-connect"      ? WTS_CONSOLE_CONNECT
                            : event == L"console-disconnect" ? WTS_CONSOLE_DISCONNECT
                            : event == L"lock"               ? WTS_SESSION_LOCK
                                                             : 0;
        if (code == 0) return usage();
        DWORD session = 0;
        ProcessIdToSessionId(GetCurrentProcessId(), &session);
        PostMessageW(window, WM_WTSSESSION_CHANGE, code, session);
    } else if (command == L"taskbar-created") {
        PostMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    } else if (command == L"notices") {
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        Found notices{L"#32770", pid};
        EnumWindows(visitClass, reinterpret_cast<LPARAM>(&notices));
        wintool::out(std::to_string(notices.count) + "\n");
    } else {
        wintool::err("session-window: unknown command\n");
        return 3;
    }
    return 0;
}
