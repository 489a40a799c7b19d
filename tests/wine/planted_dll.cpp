// Test-only bcrypt.dll or mswsock.dll (PLANTED_BCRYPT or PLANTED_MSWSOCK) for the DLL planting
// suite: a file of a system library's name placed beside the program. When a process loads it,
// it appends "<its own file name> <the process's program>" to planted-dlls.log beside itself.
// The functions a program may import from it pass on to the system's own library, so that a
// program that does load it keeps running and the log tells the tale.
#include <string>

#include "win_tool.h"

#if defined(PLANTED_BCRYPT)
#include <bcrypt.h>
#elif defined(PLANTED_MSWSOCK)
#include <winsock2.h>
#include <mswsock.h>
#else
#error "say which library this file stands for"
#endif

namespace {

HMODULE self = nullptr;

std::wstring modulePathOf(HMODULE module) {
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, buffer, MAX_PATH);
    return std::wstring(buffer, n);
}

void leaveMarker() {
    const std::wstring path = modulePathOf(self);
    const std::wstring folder = path.substr(0, path.find_last_of(L'\\') + 1);
    const std::wstring name = path.substr(folder.size());
    const HANDLE log = CreateFileW((folder + L"planted-dlls.log").c_str(), FILE_APPEND_DATA,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) return;
    wintool::writeAll(log, wintool::utf8(name) + " " + wintool::utf8(modulePathOf(nullptr)) + "\r\n");
    CloseHandle(log);
}

// The same function in the system's own copy of this library. By its full path: by name alone,
// the loader would hand back this very file, which is loaded under that name already.
template <class Fn>
Fn systemFunction(const wchar_t* library, const char* name) {
    wchar_t folder[MAX_PATH];
    const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return nullptr;
    const HMODULE module = LoadLibraryW((std::wstring(folder, n) + L"\\" + library).c_str());
    return module ? reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)))
                  : nullptr;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        self = instance;
        leaveMarker();
    }
    return TRUE;
}

#if defined(PLANTED_BCRYPT)
extern "C" __declspec(dllexport) NTSTATUS WINAPI BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer,
                                                                 ULONG size, ULONG flags) {
    using Fn = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG);
    static const Fn real = systemFunction<Fn>(L"bcrypt.dll", "BCryptGenRandom");
    return real ? real(algorithm, buffer, size, flags) : static_cast<NTSTATUS>(0xC0000001L);
}
#else
extern "C" __declspec(dllexport) BOOL WINAPI AcceptEx(SOCKET listener, SOCKET accepted, PVOID buffer,
                                                      DWORD receiveLength, DWORD localLength, DWORD remoteLength,
                                                      LPDWORD received, LPOVERLAPPED overlapped) {
    static const LPFN_ACCEPTEX real = systemFunction<LPFN_ACCEPTEX>(L"mswsock.dll", "AcceptEx");
    if (!real) return FALSE;
    return real(listener, accepted, buffer, receiveLength, localLength, remoteLength, received, overlapped);
}

extern "C" __declspec(dllexport) VOID WINAPI GetAcceptExSockaddrs(PVOID buffer, DWORD receiveLength,
                                                                  DWORD localLength, DWORD remoteLength,
                                                                  sockaddr** local, LPINT localSize,
                                                                  sockaddr** remote, LPINT remoteSize) {
    static const LPFN_GETACCEPTEXSOCKADDRS real =
        systemFunction<LPFN_GETACCEPTEXSOCKADDRS>(L"mswsock.dll", "GetAcceptExSockaddrs");
    if (real) real(buffer, receiveLength, localLength, remoteLength, local, localSize, remote, remoteSize);
}
#endif
