// Windows: files and folders (see files.h).
#include "platform/files.h"

#include <algorithm>
#include <cstdint>

#include "platform/windows_support.h"

namespace quillmere::platform {

const char pathSeparator = '\\';
const char* const defaultProgramFiles = "C:\\Program Files";

namespace {

using win::fileError;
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

Error replaceFile(const std::string& path, std::string_view data, unsigned perm) {
    const std::string temp = path + std::string(newFileSuffix);
    const std::wstring widePath = widen(path), wideTemp = widen(temp), wideOld = widen(path + std::string(oldFileSuffix));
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
    // itself can still be renamed.
    if ((error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) &&
        MoveFileExW(widePath.c_str(), wideOld.c_str(), replace)) {
        if (MoveFileExW(wideTemp.c_str(), widePath.c_str(), replace)) return {};
        error = GetLastError();
        MoveFileExW(wideOld.c_str(), widePath.c_str(), MOVEFILE_WRITE_THROUGH);
    }
    return failed(fileError("rename", path, error));
}

}  // namespace quillmere::platform
