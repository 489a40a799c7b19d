// Windows: other processes of this user, this process's own identity, and whether an account
// exists (see processes.h).
#include "platform/processes.h"

#include "platform/windows_support.h"

#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstddef>

namespace quillmere::platform {

namespace {

using win::callError;
using win::growing;
using win::narrow;

// The full path of a process's executable in the usual drive-letter form; empty when it
// cannot be read.
std::string processImage(HANDLE process) {
    const auto name = growing<wchar_t>([&](wchar_t* buffer, DWORD capacity) -> DWORD {
        DWORD size = capacity;
        // On success size holds the length without the terminator; 0 stands for failure. The path
        // ends up empty then, which callers treat as unreadable.
        return QueryFullProcessImageNameW(process, 0, buffer, &size) ? size : 0;
    });
    return narrow({name.data.data(), name.data.size()});
}

// The TOKEN_USER record of a process's access token: "OpenProcessToken: ..." or
// "GetTokenInformation: ..." when it cannot be read.
Result<std::vector<std::byte>> tokenUser(HANDLE process) {
    win::Handle token;
    if (!OpenProcessToken(process, TOKEN_QUERY, token.put())) return callError("OpenProcessToken", GetLastError());
    auto info = growing<std::byte>([&](std::byte* buffer, DWORD capacity) -> DWORD {
        DWORD needed = 0;
        if (GetTokenInformation(token.get(), TokenUser, buffer, capacity, &needed)) return needed;
        // The callback answers with the bytes the record needs, both when it fitted and when the
        // buffer was too small; another failure gives 0.
        return GetLastError() == ERROR_INSUFFICIENT_BUFFER ? needed : 0;
    });
    if (info.data.empty()) return callError("GetTokenInformation", info.error);
    // The Sid pointer in TOKEN_USER points into this same block of bytes. Moving the vector keeps
    // the block in place, while the pointer in a copy would still lead to the original's memory.
    return std::move(info.data);
}

// Both records must come from a successful tokenUser and still be alive, since their SIDs are read
// in place.
bool sameUser(const std::vector<std::byte>& a, const std::vector<std::byte>& b) {
    return EqualSid(reinterpret_cast<const TOKEN_USER*>(a.data())->User.Sid,
                    reinterpret_cast<const TOKEN_USER*>(b.data())->User.Sid) != 0;
}

}  // namespace

Result<std::vector<ProcessInfo>> userProcesses() {
    const auto me = tokenUser(GetCurrentProcess());
    // Without this process's own user there is nothing to compare with, so the whole listing
    // fails; the same failure for another process only skips that one.
    if (me.failed()) return me.error();
    const win::FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    // A failed snapshot is INVALID_HANDLE_VALUE, whereas OpenProcess below fails with null, hence
    // the different owner types.
    if (!snapshot) return callError("CreateToolhelp32Snapshot", GetLastError());
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof entry;
    if (!Process32FirstW(snapshot.get(), &entry)) return callError("Process32First", GetLastError());
    std::vector<ProcessInfo> out;
    const DWORD self = GetCurrentProcessId();
    do {
        // Id 0 is the system's idle process, which cannot be opened. In this do-while, continue
        // goes to Process32NextW, so skipping an entry still moves on.
        if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
        // The limited right is enough for both the token and the image path, and is granted for
        // more processes than the full query right.
        const win::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        if (!process) continue;
        const auto user = tokenUser(process.get());
        if (user.failed() || !sameUser(*user, *me)) continue;
        std::string path = processImage(process.get());
        if (!path.empty()) out.push_back({entry.th32ProcessID, std::move(path)});
    } while (Process32NextW(snapshot.get(), &entry));
    return out;
}

// The open handle keeps the id from being given to another process, so the path check, the
// termination and the wait all concern the same one.
Error endProcess(const ProcessInfo& info, std::chrono::milliseconds wait) {
    const std::string id = std::to_string(info.id);
    // One right for each later step: terminating, waiting, and reading the path.
    const win::Handle process(
        OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, info.id));
    if (!process) {
        const DWORD error = GetLastError();
        if (error == ERROR_INVALID_PARAMETER) return {};  // no such process any more
        return callError("OpenProcess " + id, error);
    }
    // The id may have been taken by another program since it was listed.
    if (processImage(process.get()) != info.path) return {};
    if (!TerminateProcess(process.get(), 1)) {
        // Saved before the wait, which may replace the last error. The wait of 0 ms only asks
        // whether the process has already ended.
        const DWORD error = GetLastError();
        if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return {};  // it was ending anyway
        return callError("TerminateProcess " + id, error);
    }
    // A plain cast would turn -1 ms into INFINITE, a wait without end. The clamp makes it 0 and
    // holds very long waits one below INFINITE; 5000 stays 5000.
    const auto millis = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, INFINITE - 1));
    // TerminateProcess only starts the ending and returns at once; the handle is signalled when
    // the process is gone.
    if (WaitForSingleObject(process.get(), millis) != WAIT_OBJECT_0) {
        return Error(notEndedWithin("process " + id + " (" + info.path + ")",
                                    std::chrono::duration_cast<std::chrono::seconds>(wait)));
    }
    return {};
}

Result<std::string> userSid() {
    const auto info = tokenUser(GetCurrentProcess());
    if (info.failed()) return info.error();
    const auto* user = reinterpret_cast<const TOKEN_USER*>(info->data());
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &text)) {
        return callError("ConvertSidToStringSid", GetLastError());
    }
    // The system allocated the text with LocalAlloc. The owner frees it after narrow has built the
    // returned string.
    const win::LocalMemory owner(text);
    return narrow(text);
}

bool accountGone(std::string_view sid) {
    PSID binary = nullptr;
    // Text that is not a SID says nothing about an account, so it is not reported as gone.
    if (!ConvertStringSidToSidW(win::widen(sid).c_str(), &binary)) return false;
    const win::LocalMemory owner(binary);
    // Asked with no room for the names: an account that exists fails for want of room.
    DWORD name = 0, domain = 0;
    SID_NAME_USE use{};
    if (LookupAccountSidW(nullptr, binary, nullptr, &name, nullptr, &domain, &use)) return false;
    // An existing account ends here too, with ERROR_INSUFFICIENT_BUFFER, and gives false. The
    // comparison is made before owner frees the SID, so freeing cannot disturb the error code.
    return GetLastError() == ERROR_NONE_MAPPED;
}

std::uint32_t currentProcessId() { return GetCurrentProcessId(); }

Result<std::string> executablePath() {
    // A null module means the program itself. The call returns the length when the path fits, the
    // capacity when it was cut, and 0 on failure.
    const auto name = growing<wchar_t>(
        [](wchar_t* buffer, DWORD capacity) { return GetModuleFileNameW(nullptr, buffer, capacity); });
    if (name.data.empty()) return callError("GetModuleFileName", name.error);
    return narrow({name.data.data(), name.data.size()});
}

}  // namespace quillmere::platform
