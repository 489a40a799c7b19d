// Windows implementation of the platform operations (see platform.h).
#include "platform.h"

#include "windows_support.h"

#include <bcrypt.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <utility>

#include "child_process.h"
#include "text.h"

namespace quillmere::win {

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

}  // namespace

std::wstring widen(std::string_view text) {
    const std::u16string units = toUtf16(text);
    std::wstring out(units.begin(), units.end());
    // A NUL would cut every Windows string short.
    std::replace(out.begin(), out.end(), L'\0', static_cast<wchar_t>(replacementCharacter));
    return out;
}

std::string narrow(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char16_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() &&
            static_cast<char16_t>(text[i + 1]) >= 0xDC00 && static_cast<char16_t>(text[i + 1]) <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = replacementCharacter;
        }
        appendUtf8(out, c);
    }
    return out;
}

}  // namespace quillmere::win

namespace quillmere::platform {

const char pathSeparator = '\\';
const char* const defaultProgramFiles = "C:\\Program Files";

namespace {

using win::narrow;
using win::widen;

Error fileError(std::string_view operation, const std::string& path, DWORD code) {
    return Error(std::string(operation) + ' ' + path + ": " + errorText(code));
}

Error callError(std::string_view call, DWORD code) {
    return Error(std::string(call) + ": " + errorText(code));
}

// The one buffer-growing loop behind the calls that answer "too small". call(buffer,
// capacity) returns the length it used when the result fit (less than the capacity), a
// length of at least the capacity when it did not, or 0 with the thread's last error set.
template <class T>
struct Grown {
    std::vector<T> data;
    DWORD error = ERROR_SUCCESS;
};

template <class T, class Call>
Grown<T> growing(Call call) {
    std::vector<T> buffer(MAX_PATH);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const auto capacity = static_cast<DWORD>(buffer.size());
        const DWORD used = call(buffer.data(), capacity);
        const DWORD error = GetLastError();
        if (used == 0 && error != ERROR_INSUFFICIENT_BUFFER) return {{}, error};
        if (used != 0 && used < capacity) {
            buffer.resize(used);
            return {std::move(buffer), ERROR_SUCCESS};
        }
        buffer.resize(std::max<std::size_t>(buffer.size() * 2, used));
    }
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isFolder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// "X:\..." or "\\server\...". Drive-relative ("X:dir") and rooted ("\dir") folders depend on
// the current folder, so they do not count.
bool isAbsolute(std::wstring_view path) {
    const bool driveLetter = path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') ||
                                                  (path[0] >= L'a' && path[0] <= L'z'));
    if (driveLetter && path[1] == L':' && isSeparator(path[2])) return true;
    return path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]);
}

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

// Splits a command line the way the C runtime builds argv. The program name ends at the
// first blank outside quotes and knows no escapes. In the arguments after it, 2n backslashes
// before a quote give n backslashes and the quote opens or closes quoting, 2n+1 give n and a
// literal quote, "" inside quotes is a literal quote, and other backslashes stay as they are.
std::vector<std::wstring> splitCommandLine(std::wstring_view line) {
    const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
    std::vector<std::wstring> args(1);
    std::size_t i = 0;
    for (bool quoted = false; i < line.size() && (quoted || !blank(line[i])); ++i) {
        if (line[i] == L'"') {
            quoted = !quoted;
        } else {
            args[0].push_back(line[i]);
        }
    }
    for (;;) {
        while (i < line.size() && blank(line[i])) ++i;
        if (i == line.size()) break;
        std::wstring& arg = args.emplace_back();
        bool quoted = false;
        while (i < line.size()) {
            std::size_t backslashes = 0;
            for (; i < line.size() && line[i] == L'\\'; ++i) ++backslashes;
            if (i < line.size() && line[i] == L'"') {
                arg.append(backslashes / 2, L'\\');
                if (backslashes % 2 == 1) {
                    arg.push_back(L'"');
                } else if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
                    arg.push_back(L'"');
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
                continue;
            }
            arg.append(backslashes, L'\\');
            if (i == line.size() || (!quoted && blank(line[i]))) break;
            arg.push_back(line[i++]);
        }
    }
    return args;
}

}  // namespace

void restrictLibraryLoading() {
    // Covers every later load by name, including those that system libraries make for
    // themselves. The libraries the program links are all known DLLs, which come from the
    // system folder before this line runs.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void message(std::string_view title, std::string_view text) {
    using MessageBoxFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
    // user32 is loaded at the first notice, not linked, so that runs without a notice never
    // load it. It then stays loaded: unloading it after this process has shown a window is unsafe.
    static const MessageBoxFn show = win::systemFunction<MessageBoxFn>(L"user32.dll", "MessageBoxW");
    if (!show) return;
    const std::wstring wideText = widen(text);
    const std::wstring wideTitle = widen(title);
    show(nullptr, wideText.c_str(), wideTitle.c_str(), MB_OK);
}

std::string getEnv(std::string_view name) {
    const std::wstring wideName = widen(name);
    const auto value = growing<wchar_t>(
        [&](wchar_t* buffer, DWORD capacity) { return GetEnvironmentVariableW(wideName.c_str(), buffer, capacity); });
    return narrow({value.data.data(), value.data.size()});
}

Error statPath(const std::string& path) {
    // Opening the path itself (not its link) follows links; backup semantics admit folders.
    const win::FileHandle file(CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return fileError("stat", path, GetLastError());
    return {};
}

Result<std::string> readFile(const std::string& path) {
    const win::FileHandle file(CreateFileW(widen(path).c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return fileError("open", path, GetLastError());
    std::string data;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) data.reserve(static_cast<std::size_t>(size.QuadPart));
    constexpr DWORD chunk = 64 * 1024;
    for (;;) {
        const std::size_t used = data.size();
        data.resize(used + chunk);
        DWORD got = 0;
        if (!ReadFile(file.get(), data.data() + used, chunk, &got, nullptr)) {
            return fileError("read", path, GetLastError());
        }
        data.resize(used + got);
        if (got == 0) return data;
    }
}

namespace {

// Writes data from the start of the file, creating it if missing; cutFirst empties it before
// the write, else it is cut to the data's length after it. Rewritten in place rather than
// replaced, so an existing file keeps its identity and the rights granted on it.
Error writeFrom0(const std::string& path, std::string_view data, unsigned perm, bool cutFirst) {
    const DWORD attributes = (perm & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
    win::FileHandle file(CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_ALWAYS, attributes, nullptr));
    if (!file || (cutFirst && !SetEndOfFile(file.get()))) return fileError("open", path, GetLastError());
    for (std::string_view rest = data; !rest.empty();) {
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file.get(), rest.data(), piece, &written, nullptr)) {
            return fileError("write", path, GetLastError());
        }
        if (written == 0) return fileError("write", path, ERROR_WRITE_FAULT);
        rest.remove_prefix(written);
    }
    if (!cutFirst) {
        // Only a longer file is cut: the usual rewrite of the same length sets no size, which
        // under Wine let a reader glimpse one more byte.
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file.get(), &size)) return fileError("truncate", path, GetLastError());
        if (static_cast<std::uint64_t>(size.QuadPart) > data.size() && !SetEndOfFile(file.get()))
            return fileError("truncate", path, GetLastError());
    }
    if (!file.close()) return fileError("close", path, GetLastError());
    return {};
}

}  // namespace

Error writeFile(const std::string& path, std::string_view data, unsigned perm) {
    return writeFrom0(path, data, perm, true);
}

Error overwriteFile(const std::string& path, std::string_view data, unsigned perm) {
    return writeFrom0(path, data, perm, false);
}

Error appendFile(const std::string& path, std::string_view data) {
    // FILE_APPEND_DATA alone: every write goes to the end, and OPEN_EXISTING never creates.
    const win::FileHandle file(CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return fileError("open", path, GetLastError());
    DWORD written = 0;
    if (!WriteFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) {
        return fileError("write", path, GetLastError());
    }
    return {};
}

Error makeDirs(const std::string& path, [[maybe_unused]] unsigned perm) {
    // Folders take the security they inherit from their parent; perm plays no part here.
    const std::wstring wide = widen(path);
    if (isFolder(wide)) return {};
    std::string_view parent = path;
    while (!parent.empty() && isSeparator(parent.back())) parent.remove_suffix(1);
    const std::size_t cut = parent.find_last_of("\\/");
    parent = cut == std::string_view::npos ? std::string_view() : parent.substr(0, cut);
    while (parent.size() > 1 && isSeparator(parent.back())) parent.remove_suffix(1);
    if (!parent.empty()) {
        if (Error error = makeDirs(std::string(parent), perm)) return error;
    }
    if (CreateDirectoryW(wide.c_str(), nullptr)) return {};
    const DWORD error = GetLastError();
    if (isFolder(wide)) return {};  // made meanwhile by someone else
    return fileError("mkdir", path, error);
}

Result<bool> deleteFile(const std::string& path) {
    if (DeleteFileW(widen(path).c_str())) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    return fileError("remove", path, error);
}

Result<bool> removeEmptyFolder(const std::string& path) {
    // RemoveDirectoryW removes only an empty folder.
    if (RemoveDirectoryW(widen(path).c_str())) return true;
    const DWORD error = GetLastError();
    // ERROR_DIRECTORY: a file, not a folder, stands there.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY)
        return false;
    return fileError("remove", path, error);
}

namespace {

// The full path of a process's executable in the usual drive-letter form; empty when it
// cannot be read.
std::string processImage(HANDLE process) {
    const auto name = growing<wchar_t>([&](wchar_t* buffer, DWORD capacity) -> DWORD {
        DWORD size = capacity;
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
        return GetLastError() == ERROR_INSUFFICIENT_BUFFER ? needed : 0;
    });
    if (info.data.empty()) return callError("GetTokenInformation", info.error);
    return std::move(info.data);
}

bool sameUser(const std::vector<std::byte>& a, const std::vector<std::byte>& b) {
    return EqualSid(reinterpret_cast<const TOKEN_USER*>(a.data())->User.Sid,
                    reinterpret_cast<const TOKEN_USER*>(b.data())->User.Sid) != 0;
}

}  // namespace

Result<std::vector<ProcessInfo>> userProcesses() {
    const auto me = tokenUser(GetCurrentProcess());
    if (me.failed()) return me.error();
    const win::FileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return callError("CreateToolhelp32Snapshot", GetLastError());
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    if (!Process32FirstW(snapshot.get(), &entry)) return callError("Process32First", GetLastError());
    std::vector<ProcessInfo> out;
    const DWORD self = GetCurrentProcessId();
    do {
        if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
        const win::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        if (!process) continue;
        const auto user = tokenUser(process.get());
        if (user.failed() || !sameUser(*user, *me)) continue;
        std::string path = processImage(process.get());
        if (!path.empty()) out.push_back({entry.th32ProcessID, std::move(path)});
    } while (Process32NextW(snapshot.get(), &entry));
    return out;
}

Error endProcess(const ProcessInfo& info, std::chrono::milliseconds wait) {
    const std::string id = std::to_string(info.id);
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
        const DWORD error = GetLastError();
        if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return {};  // it was ending anyway
        return callError("TerminateProcess " + id, error);
    }
    const auto millis = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, INFINITE - 1));
    if (WaitForSingleObject(process.get(), millis) != WAIT_OBJECT_0) {
        return Error("process " + id + " (" + info.path + ") did not end within " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s");
    }
    return {};
}

void randomBytes(std::span<std::uint8_t> out) {
    // bcrypt.dll is no known DLL: linked, it would be looked for beside the program first.
    using GenRandomFn = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG);
    static const GenRandomFn genRandom = win::systemFunction<GenRandomFn>(L"bcrypt.dll", "BCryptGenRandom");
    if (!genRandom) std::_Exit(2);
    while (!out.empty()) {
        const auto piece = static_cast<ULONG>(std::min<std::size_t>(out.size(), 1u << 30));
        if (!BCRYPT_SUCCESS(genRandom(nullptr, out.data(), piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            std::_Exit(2);
        }
        out = out.subspan(piece);
    }
}

std::string errorText(unsigned long code) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    const win::LocalMemory owner(buffer);
    if (length == 0) return "Windows error " + std::to_string(code);
    std::wstring_view text(buffer, length);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.remove_suffix(1);
    // A few system texts span lines; error texts are one line.
    std::string line;
    for (const char c : narrow(text)) {
        if (c == '\n') {
            line.push_back(' ');
        } else if (c != '\r') {
            line.push_back(c);
        }
    }
    return line;
}

Result<std::string> userSid() {
    const auto info = tokenUser(GetCurrentProcess());
    if (info.failed()) return info.error();
    const auto* user = reinterpret_cast<const TOKEN_USER*>(info->data());
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(user->User.Sid, &text)) {
        return callError("ConvertSidToStringSid", GetLastError());
    }
    const win::LocalMemory owner(text);
    return narrow(text);
}

Result<std::string> executablePath() {
    const auto name = growing<wchar_t>(
        [](wchar_t* buffer, DWORD capacity) { return GetModuleFileNameW(nullptr, buffer, capacity); });
    if (name.data.empty()) return callError("GetModuleFileName", name.error);
    return narrow({name.data.data(), name.data.size()});
}

ChildOutcome runChild(std::string_view program, const std::vector<std::string>& args) {
    ChildOutcome outcome;
    const std::wstring wideProgram = widen(program);
    std::wstring found;
    if (wideProgram.find_first_of(L"\\/:") != std::wstring::npos) {
        found = wideProgram;  // a path names its own folder
    } else if (auto hit = findInPath(wideProgram)) {
        found = std::move(*hit);
    } else {
        outcome.kind = ChildOutcome::Kind::notFound;
        return outcome;
    }
    const auto startFailed = [&](DWORD code) {
        outcome.kind = ChildOutcome::Kind::startFailed;
        outcome.failure = {narrow(found), errorText(code)};
        return outcome;
    };

    std::vector<std::string> argv{std::string(program)};
    argv.insert(argv.end(), args.begin(), args.end());

    win::FileHandle input = openNullDevice(GENERIC_READ);
    if (!input) return startFailed(GetLastError());
    win::Handle readEnd, writeEnd;
    if (!CreatePipe(readEnd.put(), writeEnd.put(), nullptr, 0) ||
        !SetHandleInformation(writeEnd.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        return startFailed(GetLastError());
    }
    const Launched child = launchProcess({.program = found,
                                          .commandLine = widen(windowsCommandLine(argv)),
                                          .input = input.get(),
                                          .output = writeEnd.get(),
                                          .error = writeEnd.get(),
                                          .hidden = true,
                                          .folder = {}});
    if (!child.process) return startFailed(child.error);
    // The child has its own copies now. Ours must go, or the pipe never reports its end.
    writeEnd.close();
    input.close();

    // Read while the child runs, so output larger than the pipe never stalls it.
    constexpr DWORD chunk = 64 * 1024;
    for (;;) {
        const std::size_t used = outcome.output.size();
        outcome.output.resize(used + chunk);
        DWORD got = 0;
        const BOOL ok = ReadFile(readEnd.get(), outcome.output.data() + used, chunk, &got, nullptr);
        outcome.output.resize(used + got);
        if (!ok) break;  // ERROR_BROKEN_PIPE: every writer has closed its end
    }
    WaitForSingleObject(child.process.get(), INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(child.process.get(), &status);
    outcome.kind = ChildOutcome::Kind::exited;
    outcome.status = status;
    return outcome;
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

std::optional<std::string> registeredConfigPath() {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\EqualizerAPO", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                      &opened) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    const win::RegistryKey key(opened);
    // RRF_NOEXPAND: a REG_EXPAND_SZ value comes as it is stored and is expanded below.
    constexpr DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
    DWORD type = 0;
    std::wstring value;
    for (;;) {
        DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        const LSTATUS status =
            RegGetValueW(key.get(), nullptr, L"ConfigPath", flags, &type, value.empty() ? nullptr : value.data(), &bytes);
        if (status == ERROR_SUCCESS && !value.empty()) {
            value.resize(wcsnlen(value.c_str(), bytes / sizeof(wchar_t)));
            break;
        }
        if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return std::nullopt;
        value.resize(bytes / sizeof(wchar_t) + 1);  // the size asked for, with room to spare
    }
    if (type == REG_EXPAND_SZ) {
        const auto expanded = growing<wchar_t>([&](wchar_t* buffer, DWORD capacity) {
            // The count includes the terminating NUL: one less is the length used.
            const DWORD needed = ExpandEnvironmentStringsW(value.c_str(), buffer, capacity);
            return needed == 0 ? 0 : needed <= capacity ? needed - 1 : needed;
        });
        if (expanded.error != ERROR_SUCCESS) return std::nullopt;
        value.assign(expanded.data.begin(), expanded.data.end());
    }
    // The service, setup and install run from different folders, so a relative folder would
    // name a different place in each.
    if (!isAbsolute(value)) return std::nullopt;
    return narrow(value);
}

Error prepareListener(std::uintptr_t socket) {
    const BOOL on = TRUE;
    if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return Error("setsockopt: " + errorText(static_cast<unsigned long>(::WSAGetLastError())));
    return {};
}

bool acceptErrorConcernsOneConnection(int code) {
    switch (code) {
        case WSAECONNABORTED: case WSAECONNRESET: case WSAENOTCONN: case WSAETIMEDOUT:
        case WSAENETDOWN: case WSAENETUNREACH: case WSAEHOSTUNREACH: case WSAEOPNOTSUPP:
        // The overlapped accept reports a connection lost before it was accepted with these
        // Win32 codes instead.
        case ERROR_UNEXP_NET_ERR: case ERROR_NETNAME_DELETED: case ERROR_CONNECTION_INVALID:
        case ERROR_CONNECTION_ABORTED:
            return true;
        default:
            return false;
    }
}

std::tm utcTime(std::time_t t) {
    std::tm tm{};
    ::gmtime_s(&tm, &t);
    return tm;
}

std::int64_t unixNanos() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    const auto ticks = static_cast<std::int64_t>((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
    constexpr std::int64_t ticksTo1970 = 116'444'736'000'000'000;  // 100 ns ticks from 1601 to 1970
    return (ticks - ticksTo1970) * 100;
}

std::vector<std::string> commandLine(int, char**) {
    // argv holds the arguments in the ANSI code page; the wide command line holds them whole.
    std::vector<std::string> args;
    for (const std::wstring& arg : splitCommandLine(GetCommandLineW())) args.push_back(narrow(arg));
    return args;
}

}  // namespace quillmere::platform
