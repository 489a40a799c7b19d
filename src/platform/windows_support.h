// The one way into <windows.h> for this program, plus the small helpers every Windows file
// shares: move-only owners for system handles and COM references, UTF-8 <-> UTF-16
// conversion, the error texts of failed calls and the buffer-growing loop.
// _WIN32_WINNT and UNICODE come from the build.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>  // before <windows.h>, which would otherwise pull in the old winsock.h
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace quillmere::win {

// Owns one system handle and closes it once. Traits name the handle type, its invalid value
// (which differs between APIs: NULL for most, INVALID_HANDLE_VALUE for files) and the closer.
template <class Traits>
class UniqueHandle {
public:
    using Type = typename Traits::Type;

    UniqueHandle() = default;
    explicit UniqueHandle(Type handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.release();
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { close(); }

    Type get() const { return handle_; }
    explicit operator bool() const { return handle_ != Traits::invalid(); }

    // Closes now. False when the system reports that closing failed, which only matters
    // where a late write error can surface at close.
    bool close() {
        if (!*this) return true;
        return Traits::close(release());
    }

    // For APIs that hand a new handle back through a pointer.
    Type* put() {
        close();
        return &handle_;
    }

    Type release() { return std::exchange(handle_, Traits::invalid()); }

private:
    Type handle_ = Traits::invalid();
};

struct KernelHandleTraits {  // processes, threads, pipes, tokens
    using Type = HANDLE;
    static Type invalid() { return nullptr; }
    static bool close(Type h) { return CloseHandle(h) != 0; }
};
struct FileHandleTraits {  // CreateFileW reports failure as INVALID_HANDLE_VALUE
    using Type = HANDLE;
    static Type invalid() { return INVALID_HANDLE_VALUE; }
    static bool close(Type h) { return CloseHandle(h) != 0; }
};
struct LocalMemoryTraits {  // buffers the system allocates with LocalAlloc
    using Type = HLOCAL;
    static Type invalid() { return nullptr; }
    static bool close(Type h) { return LocalFree(h) == nullptr; }
};
struct RegistryKeyTraits {
    using Type = HKEY;
    static Type invalid() { return nullptr; }
    static bool close(Type h) { return RegCloseKey(h) == ERROR_SUCCESS; }
};

using Handle = UniqueHandle<KernelHandleTraits>;
using FileHandle = UniqueHandle<FileHandleTraits>;
using LocalMemory = UniqueHandle<LocalMemoryTraits>;
using RegistryKey = UniqueHandle<RegistryKeyTraits>;

// A function of a system library, loaded from the system folder alone (never from the
// program's folder, the current folder or PATH) and kept loaded for the life of the process.
// Null when the library or the function is missing.
template <class Fn>
Fn systemFunction(const wchar_t* library, const char* name) {
    const HMODULE module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Owns one reference to a COM object.
template <class T>
class ComRef {
public:
    ComRef() = default;
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ~ComRef() {
        if (object_) object_->Release();
    }
    T* operator->() const { return object_; }
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void** put() { return reinterpret_cast<void**>(&object_); }
    T** address() { return &object_; }

private:
    T* object_ = nullptr;
};

// COM for this thread, in the given mode (COINIT_...), for as long as this lives; ended only
// when this started it. ole32.dll is loaded at run time from the system folder.
class ComScope {
public:
    explicit ComScope(DWORD mode) {
        using InitFn = HRESULT(WINAPI*)(LPVOID, DWORD);
        static const auto init = systemFunction<InitFn>(L"ole32.dll", "CoInitializeEx");
        result_ = init ? init(nullptr, mode) : E_NOTIMPL;
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    ~ComScope() {
        using UninitFn = void(WINAPI*)();
        static const auto uninit = systemFunction<UninitFn>(L"ole32.dll", "CoUninitialize");
        if (SUCCEEDED(result_) && uninit) uninit();
    }
    // RPC_E_CHANGED_MODE: COM was started on this thread already, in the other mode; it serves.
    bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }
    HRESULT result() const { return result_; }

private:
    HRESULT result_;
};

// UTF-8 to UTF-16. Every byte that does not belong to a valid UTF-8 sequence, and every NUL,
// becomes U+FFFD, so the result is always a usable NUL-terminated Windows string.
std::wstring widen(std::string_view text);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

// The system's text for an error code (FormatMessageW), one line: platform::errorText on Windows.
std::string systemText(unsigned long code);

// "<call>: <system text>".
Error callError(std::string_view call, DWORD code);

inline bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "X:\..." or "\\server\...". Drive-relative ("X:dir") and rooted ("\dir") folders depend on
// the current folder, so they do not count.
bool isAbsolute(std::wstring_view path);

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

}  // namespace quillmere::win
