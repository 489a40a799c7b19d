// Test-only reader of other processes' current folders, which Windows keeps in each process's
// parameters block: NtQueryInformationProcess gives the address of its PEB, ReadProcessMemory
// reads the PEB's pointer to the parameters and then their CurrentDirectory path.
//
//   process-folder IMAGE-PATH
//
// Prints one line {"pid":N,"folder":"..."} for every running process whose executable is
// IMAGE-PATH (compared without regard to case). Exit status 0, or 3 on bad usage.
#include <cstddef>
#include <cstdint>
#include <string>

#include "win_tool.h"

#include <tlhelp32.h>
#include <winternl.h>

namespace {

// Offsets in the 64-bit layouts: PEB.ProcessParameters, and
// RTL_USER_PROCESS_PARAMETERS.CurrentDirectory.DosPath (a UNICODE_STRING).
constexpr std::size_t processParametersOffset = 0x20;
constexpr std::size_t currentDirectoryOffset = 0x38;

template <class T>
bool readAt(HANDLE process, std::uintptr_t address, T& value) {
    SIZE_T got = 0;
    return ReadProcessMemory(process, reinterpret_cast<const void*>(address), &value, sizeof value, &got) &&
           got == sizeof value;
}

bool currentFolder(HANDLE process, std::wstring& folder) {
    PROCESS_BASIC_INFORMATION basic{};
    ULONG length = 0;
    if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &length) != 0) return false;
    std::uintptr_t parameters = 0;
    if (!readAt(process, reinterpret_cast<std::uintptr_t>(basic.PebBaseAddress) + processParametersOffset, parameters))
        return false;
    UNICODE_STRING dosPath{};
    if (!readAt(process, parameters + currentDirectoryOffset, dosPath)) return false;
    folder.assign(dosPath.Length / sizeof(wchar_t), L'\0');
    SIZE_T got = 0;
    return ReadProcessMemory(process, dosPath.Buffer, folder.data(), dosPath.Length, &got) && got == dosPath.Length;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 3;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 4;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, entry.th32ProcessID);
        if (!process) continue;
        wchar_t image[4096];
        DWORD size = 4096;
        std::wstring folder;
        if (QueryFullProcessImageNameW(process, 0, image, &size) && lstrcmpiW(image, argv[1]) == 0 &&
            currentFolder(process, folder)) {
            wintool::out("{\"pid\":" + std::to_string(entry.th32ProcessID) +
                         ",\"folder\":" + wintool::jsonString(folder) + "}\n");
        }
        CloseHandle(process);
    }
    CloseHandle(snapshot);
    return 0;
}
