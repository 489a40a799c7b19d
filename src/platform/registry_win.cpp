// Windows: what other programs record in the registry (see registry.h).
#include "platform/registry.h"

#include <cwchar>

#include "platform/windows_support.h"

namespace quillmere::platform {

using win::growing;
using win::isAbsolute;
using win::narrow;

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

}  // namespace quillmere::platform
