// Test-only probe of what the system answers about sessions: this process's session, the
// session at the screen (the console), and whether wtsapi32.dll, loaded from the system folder
// as the service loads it, registers a window for its session's notifications. Prints one JSON
// line: {"process":N|null,"console":N,"wtsapi32":true|false,"registered":true|false}.
#include <string>

#include "win_tool.h"

#include <wtsapi32.h>

int wmain() {
    DWORD process = 0;
    const bool known = ProcessIdToSessionId(GetCurrentProcessId(), &process) != 0;
    const DWORD console = WTSGetActiveConsoleSessionId();

    using RegisterFn = BOOL(WINAPI*)(HWND, DWORD);
    using UnregisterFn = BOOL(WINAPI*)(HWND);
    const HMODULE library = LoadLibraryExW(L"wtsapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const auto registerFn = library ? reinterpret_cast<RegisterFn>(reinterpret_cast<void (*)()>(
                                          GetProcAddress(library, "WTSRegisterSessionNotification")))
                                    : nullptr;
    const auto unregisterFn = library ? reinterpret_cast<UnregisterFn>(reinterpret_cast<void (*)()>(
                                            GetProcAddress(library, "WTSUnRegisterSessionNotification")))
                                      : nullptr;
    bool registered = false;
    if (registerFn) {
        const HWND window = CreateWindowExW(0, L"STATIC", L"probe", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                            GetModuleHandleW(nullptr), nullptr);
        registered = window && registerFn(window, NOTIFY_FOR_THIS_SESSION);
        if (registered && unregisterFn) unregisterFn(window);
        if (window) DestroyWindow(window);
    }
    wintool::out("{\"process\":" + (known ? std::to_string(process) : std::string("null")) +
                 ",\"console\":" + std::to_string(console) + ",\"wtsapi32\":" + (registerFn ? "true" : "false") +
                 ",\"registered\":" + (registered ? "true" : "false") + "}\n");
    return 0;
}
