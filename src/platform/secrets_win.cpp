// Windows: DPAPI in user scope (see secrets.h).
#include "platform/secrets.h"

#include "platform/windows_support.h"

#include <dpapi.h>

namespace quillmere::platform {

namespace {

// crypt32.dll is no known DLL: linked, it would be looked for beside the program first.
struct Crypt32 {
    decltype(&::CryptProtectData) protect =
        win::systemFunction<decltype(&::CryptProtectData)>(L"crypt32.dll", "CryptProtectData");
    decltype(&::CryptUnprotectData) unprotect =
        win::systemFunction<decltype(&::CryptUnprotectData)>(L"crypt32.dll", "CryptUnprotectData");
};

const Crypt32& crypt32() {
    static const Crypt32 functions;
    return functions;
}

// Mixed into every seal, so that another program of the same user that calls DPAPI with no
// entropy of its own cannot open ours by accident.
constexpr char entropyBytes[] = "QuillmerePC pairing token v1";

DATA_BLOB blobOf(std::string_view bytes) {
    return {static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// One DPAPI call, CryptProtectData or CryptUnprotectData, whose signatures differ only in the
// constness of the description argument, which is passed as null here.
template <class Fn>
Result<std::string> callDpapi(std::string_view call, Fn function, std::string_view in) {
    if (!function) return Error(std::string(call) + ": crypt32.dll cannot be loaded");
    DATA_BLOB input = blobOf(in);
    DATA_BLOB entropy = blobOf({entropyBytes, sizeof entropyBytes - 1});
    DATA_BLOB output{};
    if (!function(&input, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output))
        return win::callError(call, GetLastError());
    const win::LocalMemory owner(output.pbData);
    return std::string(reinterpret_cast<const char*>(output.pbData), output.cbData);
}

}  // namespace

Result<std::string> protectForUser(std::string_view data) {
    return callDpapi("CryptProtectData", crypt32().protect, data);
}

Result<std::string> unprotectForUser(std::string_view sealed) {
    return callDpapi("CryptUnprotectData", crypt32().unprotect, sealed);
}

}  // namespace quillmere::platform
