// Windows: files and folders (see files.h).
#include "platform/files.h"

#include <algorithm>
#include <cstdint>

#include "paths.h"
#include "platform/windows_support.h"

namespace quillmere::platform {

const char* const defaultProgramFiles = "C:\\Program Files";

namespace {

using win::isSeparator;
using win::narrow;
using win::widen;

bool isFolder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Error statPath(const std::string& path) {
    // Opening the path itself (not its link) follows links; backup semantics admit folders.
    const win::FileHandle file(CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return fileError("stat", path, GetLastError());
    return {};
}

namespace {

// Reads to the end, or fails once more than limit bytes came. The first read asks for one byte
// more than the file's size (within the limit): a file that has not grown since comes whole in
// one read, and a read that returns less than asked is its end. Only when a read fills the
// buffer does it grow (twice as large, at most limit + 1) and the reading go on.
Result<std::string> readAll(HANDLE file, const std::string& path, std::size_t limit, std::string_view name) {
    LARGE_INTEGER size{};
    const std::size_t known = GetFileSizeEx(file, &size) && size.QuadPart > 0
                                  ? static_cast<std::size_t>(std::min<std::uint64_t>(size.QuadPart, limit))
                                  : 0;
    const std::size_t most = limit == std::string::npos ? limit : limit + 1;
    std::string data(std::min(known + 1, most), '\0');
    std::size_t filled = 0;
    for (;;) {
        const auto want = static_cast<DWORD>(std::min<std::size_t>(data.size() - filled, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(file, data.data() + filled, want, &got, nullptr)) {
            return fileError("read", path, GetLastError());
        }
        filled += got;
        if (filled > limit) return Error(largerThan(name, limit));
        if (got < want) break;
        if (filled == data.size()) data.resize(std::min(data.size() * 2, most));
    }
    data.resize(filled);
    return data;
}

// Writes data from the start of an open file and cuts it to the data's length. Rewritten in
// place rather than replaced, so an existing file keeps its identity and the rights granted on it.
Error writeFrom0(win::FileHandle file, const std::string& path, std::string_view data) {
    for (std::string_view rest = data; !rest.empty();) {
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file.get(), rest.data(), piece, &written, nullptr)) {
            return fileError("write", path, GetLastError());
        }
        if (written == 0) return fileError("write", path, ERROR_WRITE_FAULT);
        rest.remove_prefix(written);
    }
    // Only a longer file is cut: the usual rewrite of the same length sets no size, which under
    // Wine let a reader glimpse one more byte.
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) return fileError("truncate", path, GetLastError());
    if (static_cast<std::uint64_t>(size.QuadPart) > data.size() && !SetEndOfFile(file.get()))
        return fileError("truncate", path, GetLastError());
    if (!file.close()) return fileError("close", path, GetLastError());
    return {};
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
    const win::FileHandle file(CreateFileW(widen(path).c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file) return fileError("open", path, GetLastError());
    return readAll(file.get(), path, std::string::npos, {});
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

Error replaceFile(const std::string& path, std::string_view data, unsigned perm, const std::string& aside) {
    const std::string temp = path + std::string(newFileSuffix);
    const std::wstring widePath = widen(path), wideTemp = widen(temp), wideAside = widen(aside);
    const auto failed = [&](Error err) {
        DeleteFileW(wideTemp.c_str());
        return err;
    };
    {
        const DWORD attributes = (perm & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
        win::FileHandle file(CreateFileW(wideTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, nullptr));
        if (!file) return failed(fileError("open", temp, GetLastError()));
        for (std::string_view rest = data; !rest.empty();) {
            const auto piece = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 30));
            DWORD written = 0;
            if (!WriteFile(file.get(), rest.data(), piece, &written, nullptr))
                return failed(fileError("write", temp, GetLastError()));
            if (written == 0) return failed(fileError("write", temp, ERROR_WRITE_FAULT));
            rest.remove_prefix(written);
        }
        if (!FlushFileBuffers(file.get())) return failed(fileError("flush", temp, GetLastError()));
        if (!file.close()) return failed(fileError("close", temp, GetLastError()));
    }
    constexpr DWORD replace = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (MoveFileExW(wideTemp.c_str(), widePath.c_str(), replace)) return {};
    DWORD error = GetLastError();
    // A running program's file cannot be deleted, so nothing can be renamed over it; the file
    // itself can still be renamed, to a free name (never over another old file).
    if ((error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) && !aside.empty() &&
        MoveFileExW(widePath.c_str(), wideAside.c_str(), MOVEFILE_WRITE_THROUGH)) {
        if (MoveFileExW(wideTemp.c_str(), widePath.c_str(), replace)) return {};
        error = GetLastError();
        MoveFileExW(wideAside.c_str(), widePath.c_str(), MOVEFILE_WRITE_THROUGH);
    }
    return failed(fileError("rename", path, error));
}

namespace {

bool confined = false;

// Equalizer APO opens config.txt and the gain file with read sharing alone while it reads them
// (several times after each change), and its editor saves config.txt with no sharing at all: an
// open they hold up is tried again every few milliseconds, for up to 2 s in all.
win::FileHandle openWhileShared(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                                DWORD flags) {
    constexpr ULONGLONG patience = 2000;
    constexpr DWORD pause = 5;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        win::FileHandle file(CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr));
        const DWORD error = GetLastError();
        if (file || (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) ||
            GetTickCount64() - start >= patience) {
            SetLastError(error);
            return file;
        }
        Sleep(pause);
    }
}

// The final path of an open file or folder, as the system resolves every link and mount point.
std::wstring finalPath(HANDLE handle) {
    auto grown = win::growing<wchar_t>([&](wchar_t* buffer, DWORD capacity) {
        return GetFinalPathNameByHandleW(handle, buffer, capacity, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    });
    return std::wstring(grown.data.begin(), grown.data.end());
}

bool sameText(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

// The final path that files directly inside the confined folder have: the folder's own, when
// it is a folder and no reparse point (a junction, a mount point, a symbolic link).
Result<std::wstring> confinedFolder(const std::string& dir, const std::string& path, std::string_view op) {
    const win::FileHandle folder(CreateFileW(widen(dir).c_str(), FILE_READ_ATTRIBUTES,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                             nullptr));
    if (!folder) return fileError(op, path, GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder.get(), &info)) return fileError(op, dir, GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fileRefused(op, dir, isLink);
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return fileError(op, path, ERROR_DIRECTORY);
    std::wstring final = finalPath(folder.get());
    if (final.empty()) return fileError(op, dir, GetLastError());
    if (!win::isSeparator(final.back())) final += L'\\';
    return final;
}

// Opens dir/name itself (a reparse point there is opened, not followed) and only when it is a
// regular file on disk; confined, only when its final path lies directly inside the folder's.
// When the open fails, what stands at the name (a link, a folder) is the error rather than the
// system's reason.
Result<win::FileHandle> openChecked(const std::string& dir, std::string_view name, DWORD access, DWORD share,
                                    DWORD disposition, std::string_view op) {
    const std::string path = joinPath({dir, name});
    std::wstring inside;
    if (confined) {
        auto folder = confinedFolder(dir, path, op);
        if (folder.failed()) return folder.error();
        inside = std::move(*folder);
    }
    const std::wstring wide = widen(path);
    win::FileHandle file = openWhileShared(wide, access | FILE_READ_ATTRIBUTES, share, disposition,
                                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (!file) {
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(wide.c_str());  // of a link itself, not its target
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
            return fileRefused(op, path, isLink);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return fileRefused(op, path, notRegularFile);
        return fileError(op, path, error);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) return fileError(op, path, GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fileRefused(op, path, isLink);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(file.get()) != FILE_TYPE_DISK)
        return fileRefused(op, path, notRegularFile);
    if (confined) {
        const std::wstring final = finalPath(file.get());
        if (final.empty()) return fileError(op, path, GetLastError());
        if (!sameText(final, inside + widen(name))) return fileRefused(op, path, "is outside " + dir);
    }
    return file;
}

}  // namespace

void confineConfigFiles(bool on) { confined = on; }

Result<std::string> readConfigFile(const std::string& dir, std::string_view name, std::size_t limit) {
    auto file = openChecked(dir, name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            OPEN_EXISTING, "open");
    if (file.failed()) return file.error();
    const std::string path = joinPath({dir, name});
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file->get(), &size)) return fileError("read", path, GetLastError());
    if (static_cast<std::uint64_t>(size.QuadPart) > limit) return Error(largerThan(name, limit));
    return readAll(file->get(), path, limit, name);
}

Result<FileRead> readFileBelow(const std::string& dir, std::string_view name, std::size_t limit) {
    const std::string path = joinPath({dir, name});
    constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // Every folder on the way is looked at itself (a reparse point there is opened, not
    // followed) and must be a plain folder; the file's final path, as the system resolved it,
    // then shows that nothing changed the way meanwhile.
    const win::FileHandle top(CreateFileW(widen(dir).c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!top) return fileError("open", dir, GetLastError());
    std::wstring inside = finalPath(top.get());
    if (inside.empty()) return fileError("open", dir, GetLastError());
    if (!win::isSeparator(inside.back())) inside += L'\\';
    std::string at = dir;
    for (std::string_view rest = name;;) {
        const std::size_t slash = rest.find('/');
        const std::string_view element = rest.substr(0, slash);
        if (element.empty() || element == "." || element == "..") return fileRefused("open", path, "is outside " + dir);
        at = joinPath({at, element});
        const bool last = slash == std::string_view::npos;
        // No retry while another program holds it: the check goes on without this file.
        const win::FileHandle handle(CreateFileW(widen(at).c_str(), last ? GENERIC_READ | FILE_READ_ATTRIBUTES : FILE_READ_ATTRIBUTES,
                                                 shareAll, nullptr, OPEN_EXISTING,
                                                 FILE_FLAG_OPEN_REPARSE_POINT | (last ? FILE_ATTRIBUTE_NORMAL : FILE_FLAG_BACKUP_SEMANTICS),
                                                 nullptr));
        if (!handle) return fileError("open", path, GetLastError());
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(handle.get(), &info)) return fileError("open", path, GetLastError());
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fileRefused("open", path, isLink);
        const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!last) {
            if (!folder) return fileRefused("open", path, notRegularFile);
            rest.remove_prefix(slash + 1);
            continue;
        }
        if (folder || GetFileType(handle.get()) != FILE_TYPE_DISK) return fileRefused("open", path, notRegularFile);
        std::wstring wideName = widen(name);
        std::replace(wideName.begin(), wideName.end(), L'/', L'\\');
        const std::wstring final = finalPath(handle.get());
        if (final.empty()) return fileError("open", path, GetLastError());
        if (!sameText(final, inside + wideName)) return fileRefused("open", path, "is outside " + dir);
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(handle.get(), &size)) return fileError("read", path, GetLastError());
        if (static_cast<std::uint64_t>(size.QuadPart) > limit) return Error(largerThan(name, limit));
        auto text = readAll(handle.get(), path, limit, name);
        if (text.failed()) return text.error();
        const std::uint64_t index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        return FileRead{std::move(*text), {info.dwVolumeSerialNumber, index}};
    }
}

ConfigFileReader::~ConfigFileReader() = default;

Result<std::string_view> ConfigFileReader::read(const std::string& dir, std::string_view name, std::size_t limit) {
    return readAfresh(dir, name, limit);
}

Error overwriteConfigFile(const std::string& dir, std::string_view name, std::string_view data) {
    auto file = openChecked(dir, name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, "open");
    if (file.failed()) return file.error();
    return writeFrom0(std::move(*file), joinPath({dir, name}), data);
}

Error appendConfigFile(const std::string& dir, std::string_view name, std::string_view data) {
    // FILE_APPEND_DATA alone: every write goes to the end, and OPEN_EXISTING never creates.
    auto file = openChecked(dir, name, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, "open");
    if (file.failed()) return file.error();
    DWORD written = 0;
    if (!WriteFile(file->get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) {
        return fileError("write", joinPath({dir, name}), GetLastError());
    }
    return {};
}

Result<bool> deleteConfigFile(const std::string& dir, std::string_view name) {
    // Deleted through the handle that was checked, so it is that file that goes.
    auto file = openChecked(dir, name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            OPEN_EXISTING, "remove");
    const std::string path = joinPath({dir, name});
    if (file.failed()) {
        const DWORD attributes = GetFileAttributesW(widen(path).c_str());
        const DWORD error = GetLastError();
        if (attributes == INVALID_FILE_ATTRIBUTES && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND))
            return false;
        return file.error();
    }
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!SetFileInformationByHandle(file->get(), FileDispositionInfo, &disposition, sizeof disposition))
        return fileError("remove", path, GetLastError());
    return true;
}

HeldFile::~HeldFile() {
    if (handle_ != closed) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Result<HeldFile> holdConfigFile(const std::string& dir, std::string_view name) {
    // Read sharing as Equalizer APO asks for it, write sharing for our own rewrite; no delete sharing.
    auto file = openChecked(dir, name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, "open");
    if (file.failed()) return file.error();
    return HeldFile(reinterpret_cast<std::intptr_t>(file->release()));
}

}  // namespace quillmere::platform
