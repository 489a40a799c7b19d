// Windows: notices, and the session window with the notification-area icon (see desktop.h).
#include "platform/desktop.h"

#include <atomic>
#include <future>
#include <thread>

#include "platform/windows_support.h"

#include <shellapi.h>
#include <wtsapi32.h>

namespace quillmere::platform {

using win::widen;

void holdSessionEnd() {}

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

// The functions of user32.dll and shell32.dll that the window and the icon use. Both are loaded
// at run time from the system folder, never linked.
#define QUILLMERE_USER32(name) decltype(&::name) name = win::systemFunction<decltype(&::name)>(L"user32.dll", #name)
struct Shell {
    QUILLMERE_USER32(RegisterClassExW);
    QUILLMERE_USER32(CreateWindowExW);
    QUILLMERE_USER32(DefWindowProcW);
    QUILLMERE_USER32(DestroyWindow);
    QUILLMERE_USER32(GetMessageW);
    QUILLMERE_USER32(DispatchMessageW);
    QUILLMERE_USER32(PostMessageW);
    QUILLMERE_USER32(PostQuitMessage);
    QUILLMERE_USER32(RegisterWindowMessageW);
    QUILLMERE_USER32(SetTimer);
    QUILLMERE_USER32(KillTimer);
    QUILLMERE_USER32(LoadImageW);
    QUILLMERE_USER32(DestroyIcon);
    QUILLMERE_USER32(GetSystemMetrics);
    QUILLMERE_USER32(GetSystemMetricsForDpi);  // Windows 10 1607 on; optional
    QUILLMERE_USER32(GetDpiForWindow);         // likewise
    QUILLMERE_USER32(CreatePopupMenu);
    QUILLMERE_USER32(AppendMenuW);
    QUILLMERE_USER32(TrackPopupMenuEx);
    QUILLMERE_USER32(DestroyMenu);
    QUILLMERE_USER32(SetForegroundWindow);
    QUILLMERE_USER32(GetCursorPos);
    decltype(&::Shell_NotifyIconW) Shell_NotifyIconW =
        win::systemFunction<decltype(&::Shell_NotifyIconW)>(L"shell32.dll", "Shell_NotifyIconW");

    // What the window needs to hear the session's end.
    bool window() const {
        return RegisterClassExW && CreateWindowExW && DefWindowProcW && DestroyWindow && GetMessageW &&
               DispatchMessageW && PostMessageW && PostQuitMessage;
    }
    // What the icon and its menu need besides.
    bool icon() const {
        return RegisterWindowMessageW && SetTimer && KillTimer && LoadImageW && DestroyIcon &&
               GetSystemMetrics && CreatePopupMenu && AppendMenuW && TrackPopupMenuEx && DestroyMenu &&
               SetForegroundWindow && GetCursorPos && Shell_NotifyIconW;
    }
};
#undef QUILLMERE_USER32

const Shell& shell() {
    static const Shell functions;
    return functions;
}

// The session notifications of wtsapi32.dll, which is no known DLL: loaded at run time from the
// system folder, never linked.
#define QUILLMERE_WTSAPI32(name) decltype(&::name) name = win::systemFunction<decltype(&::name)>(L"wtsapi32.dll", #name)
struct SessionNotices {
    QUILLMERE_WTSAPI32(WTSRegisterSessionNotification);
    QUILLMERE_WTSAPI32(WTSUnRegisterSessionNotification);
};
#undef QUILLMERE_WTSAPI32

const SessionNotices& sessionNotices() {
    static const SessionNotices functions;
    return functions;
}

constexpr DWORD noConsoleSession = 0xFFFFFFFF;  // WTSGetActiveConsoleSessionId during a switch

constexpr wchar_t windowClass[] = L"QuillmerePCConnect.Session";
constexpr UINT stopMessage = WM_APP;         // from the service's thread: the desktop's end
constexpr UINT iconMessage = WM_APP + 1;     // from the taskbar: the icon was clicked
constexpr UINT tooltipMessage = WM_APP + 2;  // from any thread: a new tooltip is waiting
constexpr UINT balloonMessage = WM_APP + 3;  // from any thread: a balloon is waiting
constexpr UINT iconId = 1;
constexpr UINT_PTR retryTimer = 1;
constexpr UINT retryMilliseconds = 2000;
constexpr int addAttempts = 60;  // two minutes: the taskbar may come late at log-on
constexpr WORD programIcon = 1;  // the icon resource of the .exe (src/windows/app.rc.in)

struct IconTraits {
    using Type = HICON;
    static Type invalid() { return nullptr; }
    static bool close(Type h) { return shell().DestroyIcon(h) != 0; }
};
using Icon = win::UniqueHandle<IconTraits>;

struct MenuTraits {
    using Type = HMENU;
    static Type invalid() { return nullptr; }
    static bool close(Type h) { return shell().DestroyMenu(h) != 0; }
};
using Menu = win::UniqueHandle<MenuTraits>;

}  // namespace

bool onScreen() {
    const SessionNotices& notices = sessionNotices();
    if (!notices.WTSRegisterSessionNotification || !notices.WTSUnRegisterSessionNotification) return true;
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return true;
    const DWORD console = WTSGetActiveConsoleSessionId();
    return console == noConsoleSession || console == session;
}

struct Desktop::Impl {
    Events events;
    std::vector<std::wstring> menu;
    std::function<std::optional<bool>(std::size_t)> checked;
    std::function<bool(std::size_t)> enabled;
    // The latest tooltip, handed over from any thread without a lock; the window thread takes
    // it when tooltipMessage arrives.
    std::atomic<std::shared_ptr<const std::wstring>> tooltip;
    // The balloon to show next, handed over the same way; taken (emptied) when shown.
    struct Balloon {
        std::wstring title, text;
        BalloonSign sign = BalloonSign::warning;
    };
    std::atomic<std::shared_ptr<const Balloon>> balloon;
    HWND window = nullptr;  // written by the window thread before the constructor returns, then only read
    std::thread thread;

    // The rest belongs to the window thread.
    bool ended = false;
    bool hearsSessions = false;  // registered for the session's notifications
    UINT taskbarCreated = 0;
    bool iconShown = false;
    bool version4 = false;  // the taskbar speaks NOTIFYICON_VERSION_4
    int attemptsLeft = addAttempts;
    Icon icon;
    bool warningShown = false;  // the balloon shown last carries the warning sign

    // The one Impl whose window this thread runs (one per process).
    static thread_local Impl* current;

    // The icon goes first: after WM_ENDSESSION returns, or a Restart Manager's wait runs out,
    // the process may be ended without passing the destructor.
    void end() {
        if (ended) return;
        ended = true;
        removeIcon();
        if (events.ending) events.ending();
    }

    NOTIFYICONDATAW iconData(UINT flags) const {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = window;
        data.uID = iconId;
        data.uFlags = flags;
        data.uCallbackMessage = iconMessage;
        data.hIcon = icon.get();
        const std::shared_ptr<const std::wstring> text = tooltip.load();
        const std::size_t n = std::min(text->size(), std::size(data.szTip) - 1);
        std::copy_n(text->begin(), n, data.szTip);
        return data;
    }

    // The program's icon at the small-icon size of the DPI of the window's monitor.
    void loadIcon() {
        const Shell& s = shell();
        int size = s.GetSystemMetrics(SM_CXSMICON);
        if (s.GetDpiForWindow && s.GetSystemMetricsForDpi)
            size = s.GetSystemMetricsForDpi(SM_CXSMICON, s.GetDpiForWindow(window));
        icon = Icon(static_cast<HICON>(s.LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(programIcon),
                                                    IMAGE_ICON, size, size, LR_DEFAULTCOLOR)));
    }

    void addIcon() {
        const Shell& s = shell();
        if (!s.icon() || iconShown) return;
        loadIcon();
        NOTIFYICONDATAW data = iconData(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
        // An add that timed out may still have taken: then the icon can be modified.
        if (s.Shell_NotifyIconW(NIM_ADD, &data) || s.Shell_NotifyIconW(NIM_MODIFY, &data)) {
            iconShown = true;
            s.KillTimer(window, retryTimer);
            data.uVersion = NOTIFYICON_VERSION_4;
            version4 = s.Shell_NotifyIconW(NIM_SETVERSION, &data) != 0;
            showBalloon();  // one asked for before the icon was there
        } else if (attemptsLeft-- > 0) {
            s.SetTimer(window, retryTimer, retryMilliseconds, nullptr);
        } else {
            s.KillTimer(window, retryTimer);
        }
    }

    void removeIcon() {
        if (!iconShown) return;
        NOTIFYICONDATAW data = iconData(0);
        shell().Shell_NotifyIconW(NIM_DELETE, &data);
        iconShown = false;
    }

    void updateTooltip() {
        if (!iconShown) return;
        NOTIFYICONDATAW data = iconData(NIF_TIP | NIF_SHOWTIP);
        shell().Shell_NotifyIconW(NIM_MODIFY, &data);
    }

    // The waiting balloon, if any, once the icon is there.
    void showBalloon() {
        if (!iconShown) return;
        const std::shared_ptr<const Balloon> next = balloon.exchange(nullptr);
        if (!next) return;
        NOTIFYICONDATAW data = iconData(NIF_INFO);
        std::copy_n(next->title.begin(), std::min(next->title.size(), std::size(data.szInfoTitle) - 1), data.szInfoTitle);
        std::copy_n(next->text.begin(), std::min(next->text.size(), std::size(data.szInfo) - 1), data.szInfo);
        warningShown = next->sign == BalloonSign::warning;
        data.dwInfoFlags = warningShown ? NIIF_WARNING : NIIF_INFO;
        shell().Shell_NotifyIconW(NIM_MODIFY, &data);
    }

    // The menu at a point of the screen. The window comes to the foreground first, or the menu
    // would not close when the user clicks elsewhere; a picked item arrives as WM_COMMAND.
    void showMenu(POINT at) {
        const Shell& s = shell();
        if (events.opening) events.opening();
        Menu popup(s.CreatePopupMenu());
        if (!popup) return;
        for (std::size_t i = 0; i < menu.size(); ++i) {
            if (menu[i].empty()) {
                s.AppendMenuW(popup.get(), MF_SEPARATOR, 0, nullptr);
                continue;
            }
            const std::optional<bool> check = checked ? checked(i) : std::nullopt;
            const bool canPick = !enabled || enabled(i);
            const UINT flags = MF_STRING | (check.value_or(false) ? MF_CHECKED : MF_UNCHECKED) |
                               (canPick ? MF_ENABLED : MF_GRAYED);
            s.AppendMenuW(popup.get(), flags, i + 1, menu[i].c_str());
        }
        s.SetForegroundWindow(window);
        s.TrackPopupMenuEx(popup.get(), TPM_RIGHTBUTTON, at.x, at.y, window, nullptr);
        s.PostMessageW(window, WM_NULL, 0, 0);  // lets the menu close when focus moves on
    }

    void iconEvent(WPARAM wParam, LPARAM lParam) {
        // Version 4 puts the event in the low word of lParam and the anchor point in wParam;
        // the older form puts the event in lParam alone.
        const UINT event = LOWORD(lParam);
        if (event == NIN_BALLOONUSERCLICK) {
            // Only the warning's balloon leads somewhere; an information balloon just closes.
            if (warningShown && events.balloonClicked) events.balloonClicked();
            return;
        }
        const bool opens = event == WM_CONTEXTMENU || event == NIN_SELECT || event == NIN_KEYSELECT ||
                           (!version4 && (event == WM_RBUTTONUP || event == WM_LBUTTONUP));
        if (!opens) return;
        POINT at{};
        if (version4)
            at = {static_cast<short>(LOWORD(wParam)), static_cast<short>(HIWORD(wParam))};
        else
            shell().GetCursorPos(&at);
        showMenu(at);
    }

    void command(WPARAM wParam) {
        const std::size_t id = LOWORD(wParam);
        if (id == 0 || id > menu.size() || menu[id - 1].empty() || !events.picked) return;
        events.picked(id - 1);
    }

    LRESULT handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        const Shell& s = shell();
        if (msg == taskbarCreated && taskbarCreated != 0) {
            // Explorer started again (or the DPI changed): the icon is gone; add it afresh.
            iconShown = false;
            attemptsLeft = addAttempts;
            addIcon();
            return 0;
        }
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
        case WM_WTSSESSION_CHANGE:
            // Locking, unlocking, remote connections and the rest change nothing.
            if ((wParam == WTS_CONSOLE_CONNECT || wParam == WTS_CONSOLE_DISCONNECT) && !ended && events.screen)
                events.screen(wParam == WTS_CONSOLE_CONNECT);
            return 0;
        case iconMessage:
            iconEvent(wParam, lParam);
            return 0;
        case WM_COMMAND:
            if (HIWORD(wParam) == 0 && lParam == 0) command(wParam);  // from a menu
            return 0;
        case tooltipMessage:
            updateTooltip();
            return 0;
        case balloonMessage:
            showBalloon();
            return 0;
        case WM_TIMER:
            if (wParam == retryTimer) addIcon();
            return 0;
        case stopMessage:
            removeIcon();
            if (hearsSessions) sessionNotices().WTSUnRegisterSessionNotification(hwnd);
            s.DestroyWindow(hwnd);
            return 0;
        case WM_DESTROY:
            s.PostQuitMessage(0);
            return 0;
        default:
            return s.DefWindowProcW(hwnd, msg, wParam, lParam);
        }
    }

    // For WTS_CONSOLE_CONNECT and WTS_CONSOLE_DISCONNECT of this session. Then says where the
    // session stands, since it may have changed after the service looked and before the window
    // could hear it; without the notifications the copy cannot tell, and so counts itself as on
    // screen (see onScreen).
    void listenToSession() {
        const SessionNotices& notices = sessionNotices();
        hearsSessions = notices.WTSRegisterSessionNotification && notices.WTSUnRegisterSessionNotification &&
                        notices.WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION);
        if (events.screen) events.screen(!hearsSessions || onScreen());
    }

    static LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        if (current) return current->handle(hwnd, msg, wParam, lParam);
        return shell().DefWindowProcW(hwnd, msg, wParam, lParam);
    }

    // The window thread: makes the window, reports it, adds the icon and runs the message loop,
    // which sleeps in GetMessage until a message comes.
    void run(std::promise<HWND>& made) {
        const Shell& s = shell();
        if (!s.window()) {
            made.set_value(nullptr);
            return;
        }
        current = this;
        if (s.RegisterWindowMessageW) taskbarCreated = s.RegisterWindowMessageW(L"TaskbarCreated");
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW cls{};
        cls.cbSize = sizeof cls;
        cls.lpfnWndProc = &Impl::procedure;
        cls.hInstance = instance;
        cls.lpszClassName = windowClass;
        s.RegisterClassExW(&cls);  // fails harmlessly when already registered
        // Top-level (no parent, not HWND_MESSAGE) so that session broadcasts reach it; never shown.
        window = s.CreateWindowExW(0, windowClass, L"Quillmere PC Connect", WS_OVERLAPPED, 0, 0, 0, 0,
                                   nullptr, nullptr, instance, nullptr);
        if (window) listenToSession();
        made.set_value(window);
        if (!window) return;
        addIcon();
        MSG msg;
        while (s.GetMessageW(&msg, nullptr, 0, 0) > 0) s.DispatchMessageW(&msg);
        current = nullptr;
    }
};

thread_local Desktop::Impl* Desktop::Impl::current = nullptr;

Desktop::Desktop(Events events, Tray tray) : impl_(std::make_unique<Impl>()) {
    impl_->events = std::move(events);
    for (const std::string& text : tray.menu) impl_->menu.push_back(widen(text));
    impl_->checked = std::move(tray.checked);
    impl_->enabled = std::move(tray.enabled);
    impl_->tooltip = std::make_shared<const std::wstring>(widen(tray.tooltip));
    std::promise<HWND> made;
    std::future<HWND> window = made.get_future();
    impl_->thread = std::thread([impl = impl_.get(), made = std::move(made)]() mutable { impl->run(made); });
    window.wait();  // after this, impl_->window may be read here
}

Desktop::~Desktop() {
    // Posted, never sent: the window thread may be waiting for the service's thread right now.
    if (impl_->window) shell().PostMessageW(impl_->window, stopMessage, 0, 0);
    impl_->thread.join();
}

void Desktop::setTooltip(std::string_view text) {
    impl_->tooltip = std::make_shared<const std::wstring>(widen(text));
    if (impl_->window) shell().PostMessageW(impl_->window, tooltipMessage, 0, 0);
}

void Desktop::showBalloon(std::string_view title, std::string_view text, BalloonSign sign) {
    impl_->balloon = std::make_shared<const Impl::Balloon>(Impl::Balloon{widen(title), widen(text), sign});
    if (impl_->window) shell().PostMessageW(impl_->window, balloonMessage, 0, 0);
}

}  // namespace quillmere::platform
