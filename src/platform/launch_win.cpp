// Windows: starting child processes (see launch.h), and the steps of launch_system.h.
#include "platform/launch.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <memory>
#include <utility>

#include "platform/launch_system.h"
#include "platform/system.h"
#include "platform/windows_support.h"

#include <objbase.h>
#include <shellapi.h>
#include "text.h"

namespace quillmere::platform {

namespace {

using win::growing;
using win::isAbsolute;
using win::isSeparator;
using win::narrow;
using win::widen;

// The folders of PATH, split at semicolons outside double quotes, quotes removed.
std::vector<std::wstring> pathFolders() {
    const std::wstring list = widen(getEnv("PATH"));
    std::vector<std::wstring> folders(1);
    bool quoted = false;
    for (const wchar_t c : list) {
        if (c == L'"') {
            quoted = !quoted;
        } else if (c == L';' && !quoted) {
            folders.emplace_back();
        } else {
            folders.back().push_back(c);
        }
    }
    return folders;
}

// The program in the first absolute PATH folder that holds it. The current folder and the
// folder of this program are deliberately never searched.
std::optional<std::wstring> findInPath(std::wstring_view program) {
    for (std::wstring candidate : pathFolders()) {
        if (!isAbsolute(candidate)) continue;
        if (!isSeparator(candidate.back())) candidate.push_back(L'\\');
        candidate.append(program);
        const DWORD attributes = GetFileAttributesW(candidate.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// A process-thread attribute list that lets a child inherit exactly the given handles and
// no other inheritable handle this process may hold.
class InheritOnly {
public:
    explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        buffer_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            error_ = GetLastError();
            return;
        }
        list_ = list;
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            error_ = GetLastError();
        }
    }
    InheritOnly(const InheritOnly&) = delete;
    InheritOnly& operator=(const InheritOnly&) = delete;
    ~InheritOnly() {
        if (list_) DeleteProcThreadAttributeList(list_);
    }

    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
    DWORD error() const { return error_; }

private:
    std::vector<HANDLE> handles_;  // the list points into this
    std::vector<std::byte> buffer_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    DWORD error_ = ERROR_SUCCESS;
};

win::FileHandle openNullDevice(DWORD access) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return win::FileHandle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                       OPEN_EXISTING, 0, nullptr));
}

// What a child is started with, after Chromium's LaunchOptions.
struct LaunchOptions {
    std::wstring program;      // the program's path; a relative one is taken from our folder
    std::wstring commandLine;  // the whole command line, the program's name first
    // The child's standard handles, each inheritable; they are the only handles it inherits.
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE error = nullptr;
    bool hidden = false;  // no console and the first window hidden
    std::wstring folder;  // the child's current folder; empty: ours
};

struct Launched {
    win::Handle process;          // the child, when it started
    DWORD error = ERROR_SUCCESS;  // why it did not start
};

// The one way this program starts a child.
Launched launchProcess(const LaunchOptions& options) {
    std::vector<HANDLE> handles;
    for (const HANDLE handle : {options.input, options.output, options.error}) {
        if (std::find(handles.begin(), handles.end(), handle) == handles.end()) handles.push_back(handle);
    }
    const InheritOnly inherit(std::move(handles));
    if (inherit.error() != ERROR_SUCCESS) return {{}, inherit.error()};

    std::wstring folder;
    if (!options.folder.empty()) {
        // CreateProcessW wants a full path for the folder.
        const auto full = growing<wchar_t>([&](wchar_t* buffer, DWORD capacity) {
            return GetFullPathNameW(options.folder.c_str(), capacity, buffer, nullptr);
        });
        if (full.data.empty()) return {{}, full.error};
        folder.assign(full.data.begin(), full.data.end());
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = options.input;
    startup.StartupInfo.hStdOutput = options.output;
    startup.StartupInfo.hStdError = options.error;
    if (options.hidden) {
        startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        startup.StartupInfo.wShowWindow = SW_HIDE;
    }
    startup.lpAttributeList = inherit.get();
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    if (options.hidden) flags |= CREATE_NO_WINDOW;
    std::wstring commandLine = options.commandLine;  // CreateProcessW may write into it
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(options.program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &created)) {
        return {{}, GetLastError()};
    }
    const win::Handle thread(created.hThread);
    return {win::Handle(created.hProcess), ERROR_SUCCESS};
}

std::wstring commandLineOf(std::string_view program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    return widen(windowsCommandLine(argv));
}

}  // namespace

std::string findProgram(std::string_view program) {
    const std::wstring wide = widen(program);
    if (wide.find_first_of(L"\\/:") != std::wstring::npos) return narrow(wide);
    const std::optional<std::wstring> found = findInPath(wide);
    return found ? narrow(*found) : std::string();
}

struct PipedChild::Handles {
    win::Handle process;
    win::Handle output;  // the read end of the pipe
};

PipedChild::PipedChild() = default;
PipedChild::PipedChild(PipedChild&&) noexcept = default;
PipedChild& PipedChild::operator=(PipedChild&&) noexcept = default;
PipedChild::~PipedChild() = default;

Result<PipedChild> PipedChild::start(const std::string& path, std::string_view program,
                                     const std::vector<std::string>& args) {
    const auto failed = [](DWORD code) { return Error(errorText(code)); };
    win::FileHandle input = openNullDevice(GENERIC_READ);
    if (!input) return failed(GetLastError());
    win::Handle readEnd, writeEnd;
    if (!CreatePipe(readEnd.put(), writeEnd.put(), nullptr, 0) ||
        !SetHandleInformation(writeEnd.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        return failed(GetLastError());
    }
    Launched launched = launchProcess({.program = widen(path),
                                       .commandLine = commandLineOf(program, args),
                                       .input = input.get(),
                                       .output = writeEnd.get(),
                                       .error = writeEnd.get(),
                                       .hidden = true,
                                       .folder = {}});
    if (!launched.process) return failed(launched.error);
    // The child has its own copies now. Ours must go, or the pipe never reports its end.
    writeEnd.close();
    input.close();
    PipedChild child;
    child.handles_ = std::make_unique<Handles>();
    child.handles_->process = std::move(launched.process);
    child.handles_->output = std::move(readEnd);
    return child;
}

PipedChild::Read PipedChild::readSome(std::string& output, Deadline deadline) {
    const HANDLE process = handles_->process.get(), pipe = handles_->output.get();
    constexpr DWORD chunk = 64 * 1024;
    DWORD available = chunk;
    // With a deadline, only what is there is read, so that the wait for more can end at it.
    while (deadline) {
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return Read::end;
        if (available > 0) {
            available = std::min(available, chunk);
            break;
        }
        if (std::chrono::steady_clock::now() >= *deadline) return Read::deadline;
        // Woken at once when the child ends; its output then ends too, unless a child of its
        // own still holds the pipe.
        if (WaitForSingleObject(process, 20) == WAIT_OBJECT_0) Sleep(20);
    }
    const std::size_t used = output.size();
    output.resize(used + available);
    DWORD got = 0;
    const BOOL ok = ReadFile(pipe, output.data() + used, available, &got, nullptr);
    output.resize(used + got);
    return ok ? Read::some : Read::end;  // ERROR_BROKEN_PIPE: every writer has closed its end
}

std::optional<ChildExit> PipedChild::waitUntil(Deadline deadline) {
    DWORD wait = INFINITE;
    if (deadline) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
        wait = left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
    }
    if (WaitForSingleObject(handles_->process.get(), wait) == WAIT_TIMEOUT) return std::nullopt;
    DWORD status = 0;
    GetExitCodeProcess(handles_->process.get(), &status);
    return ChildExit{false, status};
}

void PipedChild::end() {
    TerminateProcess(handles_->process.get(), 1);
    WaitForSingleObject(handles_->process.get(), 5000);
}

Error startUnwaited(const std::string& path, std::string_view program, const std::vector<std::string>& args,
                    const std::string& folder) {
    const win::FileHandle nul = openNullDevice(GENERIC_READ | GENERIC_WRITE);
    if (!nul) return Error(errorText(GetLastError()));
    const Launched child = launchProcess({.program = widen(path),
                                          .commandLine = commandLineOf(program, args),
                                          .input = nul.get(),
                                          .output = nul.get(),
                                          .error = nul.get(),
                                          .hidden = true,
                                          .folder = widen(folder)});
    if (!child.process) return Error(errorText(child.error));
    return {};
}

std::optional<StartFailure> launchDetached(const std::string& path, const std::string& folder) {
    const auto failed = [&](DWORD code) { return StartFailure{path, errorText(code)}; };
    const std::wstring application = widen(path);
    const win::FileHandle nul = openNullDevice(GENERIC_READ | GENERIC_WRITE);
    if (!nul) return failed(GetLastError());
    // The program's path alone, quoted: it may hold spaces and never holds a quote. No
    // hidden window: the started program's first window is a notice for the user.
    const Launched child = launchProcess({.program = application,
                                          .commandLine = L"\"" + application + L"\"",
                                          .input = nul.get(),
                                          .output = nul.get(),
                                          .error = nul.get(),
                                          .hidden = false,
                                          .folder = widen(folder)});
    if (!child.process) return failed(child.error);
    return std::nullopt;
}

std::optional<StartFailure> openProgram(const std::string& path, const std::vector<std::string>& args) {
    // shell32 is loaded at run time from the system folder, never linked.
    using ShellExecuteExFn = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);
    static const auto shellExecute = win::systemFunction<ShellExecuteExFn>(L"shell32.dll", "ShellExecuteExW");
    if (!shellExecute) return StartFailure{path, errorText(ERROR_PROC_NOT_FOUND)};
    // The shell may hand the start to its extensions, which want COM on the calling thread.
    const win::ComScope com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::wstring file = widen(path);
    const std::wstring parameters = widen(windowsCommandLine(args));
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOASYNC: the start is done when this returns, as the calling thread may end right after.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpFile = file.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!shellExecute(&info)) return StartFailure{path, errorText(GetLastError())};
    return std::nullopt;
}

namespace {

// Console programs (icacls, Windows PowerShell) write to a pipe in the OEM code page of the
// system's locale: 949 on Korean Windows. Not CP_OEMCP: the manifest's UTF-8 active code page
// makes GetOEMCP() answer 65001 inside this program (Windows 10 1903 on, and Wine 8 alike).
UINT childCodePage() {
    DWORD codePage = 0;
    if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTCODEPAGE | LOCALE_RETURN_NUMBER,
                        reinterpret_cast<LPWSTR>(&codePage), sizeof codePage / sizeof(wchar_t)) == 0) {
        return CP_OEMCP;
    }
    return codePage;
}

}  // namespace

std::string consoleText(std::string_view bytes) {
    if (bytes.empty()) return {};
    static const UINT codePage = childCodePage();
    const int size = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    const int units = MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
    if (units <= 0) return replaceInvalidUtf8(bytes);
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(codePage, 0, bytes.data(), size, wide.data(), units);
    return narrow(wide);
}

}  // namespace quillmere::platform
