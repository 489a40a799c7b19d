// Windows: what other programs record in the registry (see registry.h).
#include "platform/registry.h"

#include <cwchar>

#include "platform/windows_support.h"

namespace quillmere::platform {

using win::callError;
using win::growing;
using win::widen;
using win::isAbsolute;
using win::narrow;

namespace {

// A folder that Equalizer APO's installer records under HKLM\SOFTWARE\EqualizerAPO.
std::optional<std::string> equalizerApoFolder(const wchar_t* valueName) {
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
            RegGetValueW(key.get(), nullptr, valueName, flags, &type, value.empty() ? nullptr : value.data(), &bytes);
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

}  // namespace

std::optional<std::string> registeredConfigPath() { return equalizerApoFolder(L"ConfigPath"); }

std::optional<std::string> registeredInstallPath() { return equalizerApoFolder(L"InstallPath"); }

namespace {

// The whole path, under HKEY_CURRENT_USER, of the app entry named key.
std::wstring appEntryKeyPath(std::string_view key) {
    return L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + widen(key);
}

}  // namespace

Error writeAppEntry(std::string_view key, const std::vector<RegistryValue>& values) {
    win::RegistryKey entry;
    if (const LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, appEntryKeyPath(key).c_str(), 0, nullptr, 0,
                                               KEY_SET_VALUE, nullptr, entry.put(), nullptr);
        status != ERROR_SUCCESS) {
        return callError("RegCreateKeyEx", static_cast<DWORD>(status));
    }
    for (const RegistryValue& value : values) {
        const std::wstring name = widen(value.name);
        LSTATUS status = ERROR_SUCCESS;
        if (const auto* number = std::get_if<std::uint32_t>(&value.data)) {
            const DWORD dword = *number;
            status = RegSetValueExW(entry.get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword),
                                    sizeof dword);
        } else {
            const std::wstring text = widen(std::get<std::string>(value.data));
            status = RegSetValueExW(entry.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                    static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        }
        if (status != ERROR_SUCCESS) return callError("RegSetValueEx " + value.name, static_cast<DWORD>(status));
    }
    return {};
}

Result<bool> deleteAppEntry(std::string_view key) {
    // The entry has values only, no subkeys, so deleting the key deletes it whole.
    const LSTATUS status = RegDeleteKeyW(HKEY_CURRENT_USER, appEntryKeyPath(key).c_str());
    if (status == ERROR_SUCCESS) return true;
    if (status == ERROR_FILE_NOT_FOUND) return false;
    return callError("RegDeleteKey", static_cast<DWORD>(status));
}

namespace {

const wchar_t* signInKey(SignInKey key) {
    return key == SignInKey::run ? L"Software\\Microsoft\\Windows\\CurrentVersion\\Run"
                                 : L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
}

}  // namespace

std::optional<std::string> readSignInValue(SignInKey key, std::string_view name) {
    const std::wstring wideName = widen(name);
    // Run values are text, StartupApproved values bytes; RRF_NOEXPAND keeps a REG_EXPAND_SZ
    // command as it is stored.
    const DWORD flags = key == SignInKey::run ? RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND : RRF_RT_REG_BINARY;
    std::string data;
    for (;;) {
        DWORD bytes = static_cast<DWORD>(data.size());
        const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, signInKey(key), wideName.c_str(), flags, nullptr,
                                            data.empty() ? nullptr : data.data(), &bytes);
        if (status == ERROR_SUCCESS && (!data.empty() || bytes == 0)) {
            data.resize(bytes);
            break;
        }
        if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return std::nullopt;
        data.resize(bytes + sizeof(wchar_t));  // the size asked for, with room to spare
    }
    if (key == SignInKey::approved) return data;
    std::wstring text(data.size() / sizeof(wchar_t), L'\0');
    std::copy_n(data.data(), text.size() * sizeof(wchar_t), reinterpret_cast<char*>(text.data()));
    text.resize(wcsnlen(text.c_str(), text.size()));
    return narrow(text);
}

Error writeSignInValue(SignInKey key, std::string_view name, std::string_view data) {
    win::RegistryKey opened;
    if (const LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, signInKey(key), 0, nullptr, 0, KEY_SET_VALUE,
                                               nullptr, opened.put(), nullptr);
        status != ERROR_SUCCESS) {
        return callError("RegCreateKeyEx", static_cast<DWORD>(status));
    }
    const std::wstring wideName = widen(name);
    LSTATUS status = ERROR_SUCCESS;
    if (key == SignInKey::run) {
        const std::wstring text = widen(data);
        status = RegSetValueExW(opened.get(), wideName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    } else {
        status = RegSetValueExW(opened.get(), wideName.c_str(), 0, REG_BINARY,
                                reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
    }
    if (status != ERROR_SUCCESS) return callError("RegSetValueEx " + std::string(name), static_cast<DWORD>(status));
    return {};
}

Result<bool> deleteSignInValue(SignInKey key, std::string_view name) {
    const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, signInKey(key), widen(name).c_str());
    if (status == ERROR_SUCCESS) return true;
    if (status == ERROR_FILE_NOT_FOUND) return false;
    return callError("RegDeleteKeyValue", static_cast<DWORD>(status));
}

}  // namespace quillmere::platform
