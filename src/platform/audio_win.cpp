// Windows: the output devices from the registry, the default one and its changes through the
// device enumerator (see audio.h). Nothing here writes anything.
#include "platform/audio.h"

#include "platform/system.h"
#include "platform/windows_support.h"
#include "text.h"

#include <objbase.h>
#include <mmdeviceapi.h>
#include <propidl.h>

#include <atomic>
#include <cwchar>

namespace quillmere::platform {

namespace {

using win::narrow;

constexpr wchar_t renderKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";
constexpr DWORD deviceActive = 1;  // DEVICE_STATE_ACTIVE
// The device's description ("스피커") and its adapter's name ("Realtek(R) Audio").
constexpr wchar_t descriptionValue[] = L"{a45c254e-df1c-4efd-8020-67d146a850e0},2";
constexpr wchar_t adapterValue[] = L"{b3f8fa53-0004-438e-9003-51a46e139bfc},6";
// The post-mix effect slots: the older single one and the two lists of later Windows versions.
constexpr const wchar_t* postMixSlots[] = {L"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},2",
                                           L"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},6",
                                           L"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},7"};
constexpr wchar_t equalizerPostMix[] = L"{EC1CC9CE-FAED-4822-828A-82A81A6F018F}";
// Non-zero: the user turned the device's enhancements off.
constexpr wchar_t effectsDisabledValue[] = L"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5";

// The identifiers, written here rather than taken from MinGW's libuuid.
constexpr CLSID enumeratorClass = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
constexpr IID enumeratorInterface = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
constexpr IID notificationInterface = {0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};
constexpr IID unknownInterface = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The endpoint's GUID: the name of its key under Render.
constexpr PROPERTYKEY endpointGuidKey = {
    {0x1da5d803, 0xd492, 0x4edd, {0x8c, 0x23, 0xe0, 0xc0, 0xff, 0xee, 0x7f, 0x0e}}, 4};

// A text value (REG_SZ, or each text of a REG_MULTI_SZ) of key\subkey; empty when missing.
std::vector<std::wstring> texts(HKEY key, const wchar_t* subkey, const wchar_t* name) {
    constexpr DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_MULTI_SZ;
    DWORD bytes = 0;
    if (RegGetValueW(key, subkey, name, flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS || bytes == 0) return {};
    std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    if (RegGetValueW(key, subkey, name, flags, nullptr, data.data(), &bytes) != ERROR_SUCCESS) return {};
    data.resize(bytes / sizeof(wchar_t));
    std::vector<std::wstring> found;
    for (std::size_t pos = 0; pos < data.size();) {
        const std::size_t end = std::min(data.find(L'\0', pos), data.size());
        if (end > pos) found.emplace_back(data, pos, end - pos);
        pos = end + 1;
    }
    return found;
}

std::wstring text(HKEY key, const wchar_t* subkey, const wchar_t* name) {
    auto found = texts(key, subkey, name);
    return found.empty() ? L"" : found.front();
}

std::optional<DWORD> number(HKEY key, const wchar_t* subkey, const wchar_t* name) {
    DWORD value = 0, bytes = sizeof value;
    if (RegGetValueW(key, subkey, name, RRF_RT_REG_DWORD, nullptr, &value, &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

// Endpoint GUIDs in one letter case: the key names and the enumerator's property may differ in it.
std::string lowerId(std::wstring_view id) {
    std::string out = narrow(id);
    for (char& c : out) c = static_cast<char>(asciiLower[static_cast<unsigned char>(c)]);
    return out;
}

bool carriesEqualizer(HKEY device) {
    for (const wchar_t* slot : postMixSlots)
        for (const std::wstring& clsid : texts(device, L"FxProperties", slot))
            if (_wcsicmp(clsid.c_str(), equalizerPostMix) == 0) return true;
    return false;
}

}  // namespace

Result<std::vector<OutputDevice>> outputDevices() {
    std::vector<OutputDevice> devices;
    win::RegistryKey render;
    const LSTATUS opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, renderKey, 0, KEY_READ | KEY_WOW64_64KEY, render.put());
    // No key: no output device was ever set up (Wine without sound has none).
    if (opened == ERROR_FILE_NOT_FOUND) return devices;
    if (opened != ERROR_SUCCESS) return Error("MMDevices: " + errorText(static_cast<unsigned long>(opened)));
    for (DWORD index = 0;; ++index) {
        wchar_t id[256];
        DWORD length = static_cast<DWORD>(std::size(id));
        const LSTATUS status = RegEnumKeyExW(render.get(), index, id, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_MORE_DATA) continue;  // not an endpoint's name
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) return Error("MMDevices: " + errorText(static_cast<unsigned long>(status)));
        win::RegistryKey device;
        if (RegOpenKeyExW(render.get(), id, 0, KEY_READ | KEY_WOW64_64KEY, device.put()) != ERROR_SUCCESS) continue;
        if (number(device.get(), nullptr, L"DeviceState") != deviceActive) continue;
        const std::wstring description = text(device.get(), L"Properties", descriptionValue);
        const std::wstring adapter = text(device.get(), L"Properties", adapterValue);
        std::wstring name = description.empty() ? adapter : adapter.empty() ? description : description + L" (" + adapter + L")";
        if (name.empty()) name = id;
        devices.push_back({lowerId(std::wstring_view(id, length)), narrow(name), carriesEqualizer(device.get()),
                           number(device.get(), L"FxProperties", effectsDisabledValue).value_or(0) == 0});
    }
    return devices;
}

namespace {

using CreateFn = HRESULT(WINAPI*)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);

HRESULT makeEnumerator(win::ComRef<IMMDeviceEnumerator>& enumerator) {
    static const auto create = win::systemFunction<CreateFn>(L"ole32.dll", "CoCreateInstance");
    if (!create) return E_NOTIMPL;
    return create(enumeratorClass, nullptr, CLSCTX_INPROC_SERVER, enumeratorInterface, enumerator.put());
}

// A PROPVARIANT that is cleared by its owner.
struct PropertyValue {
    PROPVARIANT value{};
    PropertyValue() { PropVariantInit(&value); }
    PropertyValue(const PropertyValue&) = delete;
    PropertyValue& operator=(const PropertyValue&) = delete;
    ~PropertyValue() {
        using ClearFn = HRESULT(WINAPI*)(PROPVARIANT*);
        static const auto clear = win::systemFunction<ClearFn>(L"ole32.dll", "PropVariantClear");
        if (clear) clear(&value);
    }
};

}  // namespace

std::optional<std::string> defaultOutputDevice() {
    const win::ComScope com(COINIT_MULTITHREADED);
    if (!com.usable()) return std::nullopt;
    win::ComRef<IMMDeviceEnumerator> enumerator;
    if (FAILED(makeEnumerator(enumerator))) return std::nullopt;
    win::ComRef<IMMDevice> device;
    if (FAILED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.address()))) return std::nullopt;
    win::ComRef<IPropertyStore> store;
    if (FAILED(device->OpenPropertyStore(STGM_READ, store.address()))) return std::nullopt;
    PropertyValue guid;
    if (FAILED(store->GetValue(endpointGuidKey, &guid.value)) || guid.value.vt != VT_LPWSTR || !guid.value.pwszVal)
        return std::nullopt;
    return lowerId(guid.value.pwszVal);
}

namespace {

// The object the enumerator calls. It lives inside OutputDeviceWatch::Impl, which unregisters
// it before it goes, so its count of references decides nothing.
class DeviceEvents final : public IMMNotificationClient {
public:
    explicit DeviceEvents(std::function<void()> changed) : changed_(std::move(changed)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(iid, unknownInterface) || IsEqualIID(iid, notificationInterface)) {
            *object = static_cast<IMMNotificationClient*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }

    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
        if (flow == eRender && role == eConsole) changed_();
        return S_OK;
    }
    // A device plugged in, pulled out, turned on or off: the list of active devices changed.
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override {
        changed_();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

private:
    std::function<void()> changed_;
    std::atomic<ULONG> references_{1};
};

}  // namespace

struct OutputDeviceWatch::Impl {
    // In this order: COM for the thread that made the watch, then the enumerator, and the
    // object it calls, which is unregistered (in the destructor) before either goes.
    win::ComScope com{COINIT_MULTITHREADED};
    win::ComRef<IMMDeviceEnumerator> enumerator;
    DeviceEvents events;
    bool registered = false;

    explicit Impl(std::function<void()> changed) : events(std::move(changed)) {
        if (!com.usable() || FAILED(makeEnumerator(enumerator))) return;
        registered = SUCCEEDED(enumerator->RegisterEndpointNotificationCallback(&events));
    }
    ~Impl() {
        if (registered) enumerator->UnregisterEndpointNotificationCallback(&events);
    }
};

OutputDeviceWatch::OutputDeviceWatch(std::function<void()> changed)
    : impl_(std::make_unique<Impl>(std::move(changed))) {}

OutputDeviceWatch::~OutputDeviceWatch() = default;

}  // namespace quillmere::platform
