// Windows: notices (see desktop.h).
#include "platform/desktop.h"

#include "platform/windows_support.h"

namespace quillmere::platform {

using win::widen;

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

}  // namespace quillmere::platform
