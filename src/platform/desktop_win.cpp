// Windows: notices, and the session window (see desktop.h).
#include "platform/desktop.h"

#include <future>
#include <thread>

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

namespace {

// The window's functions of user32.dll, which is loaded at run time, never linked.
#define QUILLMERE_USER32(name) decltype(&::name) name = win::systemFunction<decltype(&::name)>(L"user32.dll", #name)
struct User32 {
    QUILLMERE_USER32(RegisterClassExW);
    QUILLMERE_USER32(CreateWindowExW);
    QUILLMERE_USER32(DefWindowProcW);
    QUILLMERE_USER32(DestroyWindow);
    QUILLMERE_USER32(GetMessageW);
    QUILLMERE_USER32(DispatchMessageW);
    QUILLMERE_USER32(PostMessageW);
    QUILLMERE_USER32(PostQuitMessage);

    bool complete() const {
        return RegisterClassExW && CreateWindowExW && DefWindowProcW && DestroyWindow && GetMessageW &&
               DispatchMessageW && PostMessageW && PostQuitMessage;
    }
};
#undef QUILLMERE_USER32

const User32& user32() {
    static const User32 functions;
    return functions;
}

constexpr wchar_t windowClass[] = L"QuillmerePCConnect.Session";
constexpr UINT stopMessage = WM_APP;  // from the service's thread: the desktop's end

}  // namespace

struct Desktop::Impl {
    Events events;
    HWND window = nullptr;  // written before the constructor returns, then only read
    bool ended = false;     // window thread only
    std::thread thread;

    // The one Impl whose window this thread runs (one per process).
    static thread_local Impl* current;

    void end() {
        if (ended) return;
        ended = true;
        if (events.ending) events.ending();
    }

    LRESULT handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        const User32& u = user32();
        switch (msg) {
        case WM_QUERYENDSESSION:
            return TRUE;  // never holds the session up; the work is done at WM_ENDSESSION
        case WM_ENDSESSION:
            // wParam FALSE: the end was called off. lParam tells log-off, shut-down or
            // ENDSESSION_CLOSEAPP (Restart Manager, installers): all end the service alike.
            if (wParam) end();
            return 0;
        case WM_CLOSE:
            end();
            return 0;
        case stopMessage:
            u.DestroyWindow(hwnd);
            return 0;
        case WM_DESTROY:
            u.PostQuitMessage(0);
            return 0;
        default:
            return u.DefWindowProcW(hwnd, msg, wParam, lParam);
        }
    }

    static LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        if (current) return current->handle(hwnd, msg, wParam, lParam);
        return user32().DefWindowProcW(hwnd, msg, wParam, lParam);
    }

    // The window thread: makes the window, reports it, and runs the message loop, which sleeps
    // in GetMessage until a message comes.
    void run(std::promise<HWND>& made) {
        const User32& u = user32();
        if (!u.complete()) {
            made.set_value(nullptr);
            return;
        }
        current = this;
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW cls{};
        cls.cbSize = sizeof cls;
        cls.lpfnWndProc = &Impl::procedure;
        cls.hInstance = instance;
        cls.lpszClassName = windowClass;
        u.RegisterClassExW(&cls);  // fails harmlessly when already registered
        // Top-level (no parent, not HWND_MESSAGE) so that session broadcasts reach it; never shown.
        const HWND hwnd = u.CreateWindowExW(0, windowClass, L"Quillmere PC Connect", WS_OVERLAPPED, 0, 0,
                                            0, 0, nullptr, nullptr, instance, nullptr);
        made.set_value(hwnd);
        if (!hwnd) return;
        MSG msg;
        while (u.GetMessageW(&msg, nullptr, 0, 0) > 0) u.DispatchMessageW(&msg);
        current = nullptr;
    }
};

thread_local Desktop::Impl* Desktop::Impl::current = nullptr;

Desktop::Desktop(Events events) : impl_(std::make_unique<Impl>()) {
    impl_->events = std::move(events);
    std::promise<HWND> made;
    std::future<HWND> window = made.get_future();
    impl_->thread = std::thread([impl = impl_.get(), made = std::move(made)]() mutable { impl->run(made); });
    impl_->window = window.get();
}

Desktop::~Desktop() {
    // Posted, never sent: the window thread may be waiting for the service's thread right now.
    if (impl_->window) user32().PostMessageW(impl_->window, stopMessage, 0, 0);
    impl_->thread.join();
}

}  // namespace quillmere::platform
