// Windows: the Start menu shortcut, made through the shell's own link object (see shortcuts.h).
// ole32.dll and shell32.dll are loaded at run time from the system folder, only by the runs
// that make or delete the shortcut, so the program links known DLLs alone.
#include "platform/shortcuts.h"

#include "platform/files.h"
#include "platform/windows_support.h"

#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <utility>

namespace quillmere::platform {

namespace {

using win::callError;
using win::widen;

// The identifiers, written here rather than taken from MinGW's libuuid.
constexpr GUID programsFolderId = {0xA77F5D77, 0x2E2B, 0x44C3, {0xA6, 0xA2, 0xAB, 0xA6, 0x01, 0x05, 0x4A, 0x51}};
constexpr CLSID shellLinkClass = {0x00021401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// Must name the same interface as the IShellLinkW pointer that receives it, since create hands the
// pointer back untyped.
constexpr IID shellLinkInterface = {0x000214F9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr IID persistFileInterface = {0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The cast keeps the bits of the HRESULT, and the system's message lookup accepts such codes as
// well as plain Windows errors.
Error failedCall(std::string_view call, HRESULT result) { return callError(call, static_cast<DWORD>(result)); }

// This user's Start menu Programs folder.
Result<std::wstring> programsFolder() {
    using GetFolderFn = HRESULT(WINAPI*)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);
    using FreeFn = void(WINAPI*)(LPVOID);
    // Looked up once per process; a failed lookup is remembered too, so later calls fail in the
    // same way.
    static const auto getFolder = win::systemFunction<GetFolderFn>(L"shell32.dll", "SHGetKnownFolderPath");
    static const auto freeMemory = win::systemFunction<FreeFn>(L"ole32.dll", "CoTaskMemFree");
    if (!getFolder || !freeMemory) return callError("SHGetKnownFolderPath", ERROR_PROC_NOT_FOUND);
    PWSTR path = nullptr;
    const HRESULT result = getFolder(programsFolderId, 0, nullptr, &path);
    std::wstring folder = SUCCEEDED(result) && path ? path : L"";
    // Freed on failure as well, as SHGetKnownFolderPath asks; CoTaskMemFree accepts null. It has
    // to follow the copy into folder.
    freeMemory(path);
    if (folder.empty()) return failedCall("SHGetKnownFolderPath", result);
    return folder;
}

}  // namespace

// Finds the folder before starting COM, then builds the link in memory and writes it last, so a
// failure in an earlier step leaves an existing shortcut untouched.
Error saveStartMenuShortcut(std::string_view name, const std::string& target, const std::string& folder) {
    auto programs = programsFolder();
    if (programs.failed()) return programs.error();
    // Declared before link and file so that it is destroyed after them: interface pointers must be
    // released while COM is still running on this thread.
    const win::ComScope com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (!com.usable()) return failedCall("CoInitializeEx", com.result());
    using CreateFn = HRESULT(WINAPI*)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);
    static const auto create = win::systemFunction<CreateFn>(L"ole32.dll", "CoCreateInstance");
    if (!create) return callError("CoCreateInstance", ERROR_PROC_NOT_FOUND);

    win::ComRef<IShellLinkW> link;
    if (const HRESULT r = create(shellLinkClass, nullptr, CLSCTX_INPROC_SERVER, shellLinkInterface, link.put()); FAILED(r))
        return failedCall("CoCreateInstance", r);
    const std::wstring wideTarget = widen(target), wideFolder = widen(folder);
    // All three setters run, in this order, while the list is built; the loop then only looks for
    // the first failure and names its call. The icon is number 0 in the target itself.
    for (const auto& [call, result] : {std::pair{"IShellLink::SetPath", link->SetPath(wideTarget.c_str())},
                                       {"IShellLink::SetWorkingDirectory", link->SetWorkingDirectory(wideFolder.c_str())},
                                       {"IShellLink::SetIconLocation", link->SetIconLocation(wideTarget.c_str(), 0)}}) {
        if (FAILED(result)) return failedCall(call, result);
    }
    win::ComRef<IPersistFile> file;
    // The same link object saves itself through its second interface, IPersistFile.
    if (const HRESULT r = link->QueryInterface(persistFileInterface, file.put()); FAILED(r))
        return failedCall("QueryInterface IPersistFile", r);
    const std::wstring path = *programs + L"\\" + widen(name);
    if (const HRESULT r = file->Save(path.c_str(), TRUE); FAILED(r)) return failedCall("IPersistFile::Save", r);
    return {};
}

// Needs no COM, since the shortcut is an ordinary file at the path that saveStartMenuShortcut
// builds.
Result<bool> deleteStartMenuShortcut(std::string_view name) {
    auto programs = programsFolder();
    if (programs.failed()) return programs.error();
    const std::wstring path = *programs + L"\\" + widen(name);
    if (DeleteFileW(path.c_str())) return true;
    // Read straight after the failed call, before another call can replace it.
    const DWORD error = GetLastError();
    // A missing folder means a missing shortcut too, so both count as not there.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    return fileError("remove", win::narrow(path), error);
}

}  // namespace quillmere::platform
