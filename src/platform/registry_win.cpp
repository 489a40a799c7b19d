// Windows: what other programs record in the registry, and the program's own entries (see
// registry.h).
#include "platform/registry.h"

#include <cwchar>

#include "build_config.h"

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
    // KEY_WOW64_64KEY picks the 64-bit view whatever the bitness of this build; a 32-bit process
    // would otherwise be redirected to the WOW6432Node copy of the key.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\EqualizerAPO", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                      &opened) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    const win::RegistryKey key(opened);
    // RRF_NOEXPAND: a REG_EXPAND_SZ value comes as it is stored and is expanded below.
    constexpr DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
    DWORD type = 0;
    std::wstring value;
    // The first pass has an empty value, so it passes a null buffer and only learns the size. A
    // later pass reads the text, and the loop repeats with ERROR_MORE_DATA when the value has
    // grown between two calls.
    for (;;) {
        // bytes is both input and output: it goes in as the buffer's size and comes back as the
        // size of the data, so it is set afresh on each pass.
        DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        const LSTATUS status =
            RegGetValueW(key.get(), nullptr, valueName, flags, &type, value.empty() ? nullptr : value.data(), &bytes);
        if (status == ERROR_SUCCESS && !value.empty()) {
            // The data ends in a NUL and the buffer is larger than the data, so the string is cut
            // at the first NUL. Otherwise the path would carry NULs at its end into the checks
            // below.
            value.resize(wcsnlen(value.c_str(), bytes / sizeof(wchar_t)));
            break;
        }
        if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return std::nullopt;
        // With 12 bytes reported, the buffer becomes 12 / 2 + 1 = 7 characters.
        value.resize(bytes / sizeof(wchar_t) + 1);  // the size asked for, with room to spare
    }
    if (type == REG_EXPAND_SZ) {
        const auto expanded = growing<wchar_t>([&](wchar_t* buffer, DWORD capacity) {
            // The count includes the terminating NUL: one less is the length used.
            const DWORD needed = ExpandEnvironmentStringsW(value.c_str(), buffer, capacity);
            // A result below capacity is the length written, one above it the capacity to try
            // next. A text of 20 characters needs 21: with a capacity of 16 this gives 21, with 32
            // it gives 20. A needed size equal to capacity still fits, hence <=.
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

// A missing key, a missing value, a value that is not text and a relative path all give nullopt,
// so the caller cannot tell them apart.
std::optional<std::string> registeredConfigPath() { return equalizerApoFolder(L"ConfigPath"); }

std::optional<std::string> registeredInstallPath() { return equalizerApoFolder(L"InstallPath"); }

namespace {

// The whole path, under HKEY_CURRENT_USER, of the app entry named key.
std::wstring appEntryKeyPath(std::string_view key) {
    // widen turns a NUL inside key into U+FFFD, so the c_str() that the callers pass on names the
    // whole path and not a parent key cut short.
    return L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + widen(key);
}

}  // namespace

// Creates the entry or opens the one already there. Values it holds that are not in the list stay
// as they are, and the first failing write ends the call with the earlier ones already stored.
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
        // The type of the data chooses the registry type: a 32-bit number becomes REG_DWORD, a
        // string REG_SZ.
        if (const auto* number = std::get_if<std::uint32_t>(&value.data)) {
            const DWORD dword = *number;
            status = RegSetValueExW(entry.get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword),
                                    sizeof dword);
        } else {
            const std::wstring text = widen(std::get<std::string>(value.data));
            // The size is in bytes and includes the terminating NUL: "abc" is stored as (3 + 1) *
            // 2 = 8 bytes.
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
    // An entry that is already gone is a normal outcome, so deleting twice gives true and then
    // false, not an error.
    if (status == ERROR_FILE_NOT_FOUND) return false;
    return callError("RegDeleteKey", static_cast<DWORD>(status));
}

namespace {

const wchar_t* signInKey(SignInKey key) {
    return key == SignInKey::run ? L"Software\\Microsoft\\Windows\\CurrentVersion\\Run"
                                 : L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
}

}  // namespace

// Gives UTF-8 text for a run value and the raw bytes for an approved one. nullopt covers a missing
// value, one of another type and any other failed read.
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
        // Success with an empty buffer is only the answer to the size query, unless the size is 0:
        // then the value really is empty and there is nothing more to fetch. Without the second
        // test an empty binary value would go round once more.
        if (status == ERROR_SUCCESS && (!data.empty() || bytes == 0)) {
            // Drops the spare room: for a 12-byte value the buffer was 14 bytes and is cut back to
            // 12.
            data.resize(bytes);
            break;
        }
        if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return std::nullopt;
        data.resize(bytes + sizeof(wchar_t));  // the size asked for, with room to spare
    }
    // Binary data leaves here, before the text steps, which would cut it at its first zero
    // character.
    if (key == SignInKey::approved) return data;
    // The bytes are copied into a wstring rather than read in place as wchar_t, which keeps
    // alignment and aliasing rules. The division drops an odd last byte: 11 bytes give 5
    // characters.
    std::wstring text(data.size() / sizeof(wchar_t), L'\0');
    std::copy_n(data.data(), text.size() * sizeof(wchar_t), reinterpret_cast<char*>(text.data()));
    // Removes the stored terminator and anything after it, so that narrow does not turn NULs into
    // part of the result.
    text.resize(wcsnlen(text.c_str(), text.size()));
    return narrow(text);
}

// The counterpart of readSignInValue: data is UTF-8 text for run and raw bytes for approved. The
// key is created when it does not exist yet, and a value of the same name is replaced.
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
        // The bytes go in unchanged and without a terminator; widen would alter them.
        status = RegSetValueExW(opened.get(), wideName.c_str(), 0, REG_BINARY,
                                reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
    }
    if (status != ERROR_SUCCESS) return callError("RegSetValueEx " + std::string(name), static_cast<DWORD>(status));
    return {};
}

Result<bool> deleteSignInValue(SignInKey key, std::string_view name) {
    const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, signInKey(key), widen(name).c_str());
    if (status == ERROR_SUCCESS) return true;
    // A missing key and a missing value both end here, as the call opens the key itself.
    if (status == ERROR_FILE_NOT_FOUND) return false;
    return callError("RegDeleteKeyValue", static_cast<DWORD>(status));
}

namespace {

// Under HKEY_LOCAL_MACHINE, in the 64-bit view: the program's key and the records in it.
const std::wstring programKeyPath = L"SOFTWARE\\" + widen(QUILLMERE_INSTALL_NAME);
// Built from programKeyPath when the program starts, so it must stay below it: such constants are
// initialized in the order they are defined in a file.
const std::wstring usersKeyPath = programKeyPath + L"\\Users";

// Deletes a key of HKLM's 64-bit view when it holds no value and no subkey.
void deleteIfEmpty(const std::wstring& path) {
    win::RegistryKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) !=
        ERROR_SUCCESS) {
        return;
    }
    DWORD subkeys = 0, values = 0;
    // The check for values matters most: RegDeleteKeyExW refuses a key that has subkeys, but
    // deletes one that has values together with them.
    if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                         nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
        subkeys != 0 || values != 0) {
        return;
    }
    // A deleted key stays until its last handle is closed, so this one is closed first.
    key.close();
    // The result is ignored: clearing away an empty key is an extra, and a failure only leaves the
    // key behind.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WOW64_64KEY, 0);
}

}  // namespace

Result<std::vector<std::string>> userRecords() {
    std::vector<std::string> sids;
    win::RegistryKey key;
    if (const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, usersKeyPath.c_str(), 0,
                                             KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put());
        status != ERROR_SUCCESS) {
        // No key means that no user has been recorded, which is an empty list and not an error.
        if (status == ERROR_FILE_NOT_FOUND) return sids;
        return callError("RegOpenKeyEx", static_cast<DWORD>(status));
    }
    // A value's name holds at most 16,383 characters.
    std::wstring name(16384, L'\0');
    for (DWORD index = 0;; ++index) {
        // The call overwrites length with the length of the name it found. Without this reset, a
        // name of 8 characters would make the next call believe that the buffer holds only 8.
        DWORD length = static_cast<DWORD>(name.size());
        const LSTATUS status =
            RegEnumValueW(key.get(), index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) return sids;
        if (status != ERROR_SUCCESS) return callError("RegEnumValue", static_cast<DWORD>(status));
        sids.push_back(narrow({name.data(), length}));
    }
}

// A record is a value whose name is the SID and whose text is empty; userRecords reads names
// alone. Writing the same SID again leaves a single record.
Error writeUserRecord(std::string_view sid) {
    win::RegistryKey key;
    if (const LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, usersKeyPath.c_str(), 0, nullptr, 0,
                                               KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, key.put(), nullptr);
        status != ERROR_SUCCESS) {
        return callError("RegCreateKeyEx", static_cast<DWORD>(status));
    }
    constexpr wchar_t empty[] = L"";
    // sizeof empty is 2 bytes, the terminating NUL alone, which makes a well-formed empty string.
    if (const LSTATUS status = RegSetValueExW(key.get(), widen(sid).c_str(), 0, REG_SZ,
                                              reinterpret_cast<const BYTE*>(empty), sizeof empty);
        status != ERROR_SUCCESS) {
        return callError("RegSetValueEx " + std::string(sid), static_cast<DWORD>(status));
    }
    return {};
}

Result<bool> deleteUserRecord(std::string_view sid) {
    win::RegistryKey key;
    // Opens the key without creating it, so that deleting a record never leaves a new empty key.
    if (const LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, usersKeyPath.c_str(), 0,
                                             KEY_SET_VALUE | KEY_WOW64_64KEY, key.put());
        status != ERROR_SUCCESS) {
        if (status == ERROR_FILE_NOT_FOUND) return false;
        return callError("RegOpenKeyEx", static_cast<DWORD>(status));
    }
    const LSTATUS status = RegDeleteValueW(key.get(), widen(sid).c_str());
    if (status == ERROR_FILE_NOT_FOUND) return false;
    if (status != ERROR_SUCCESS) return callError("RegDeleteValue " + std::string(sid), static_cast<DWORD>(status));
    // Closed before the clean-up, because this handle would keep the Users key in place after its
    // deletion.
    key.close();
    // The inner key goes first: while Users exists it counts as a subkey, and programKeyPath would
    // not be empty. Either key stays if it still holds anything.
    deleteIfEmpty(usersKeyPath);
    deleteIfEmpty(programKeyPath);
    return true;
}

}  // namespace quillmere::platform
