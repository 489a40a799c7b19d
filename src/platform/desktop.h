// What the user sees of the program, and what their desktop session tells it: notices, the
// session's end, and the notification-area icon.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quillmere::platform {

// Shows a modal notice and returns when it is closed (POSIX: writes it to standard error).
void message(std::string_view title, std::string_view text);

// Takes the session's end over before the service starts anything else, so that it waits for
// the Desktop made later instead of ending the process at once. POSIX: blocks SIGTERM, SIGINT
// and SIGHUP (those not ignored) on this thread, and so on every thread it starts, until the
// process ends; one that comes during start-up is taken by the Desktop once it is made. Windows:
// nothing, since the session's end reaches a program only through its window. POSIX blocks
// SIGUSR1 (the stand-in's change of the console session) the same way.
void holdSessionEnd();

// Whether this process's session is the one at the screen (the console session), where the
// service serves; another session's copy waits. Windows: the session of this process against
// WTSGetActiveConsoleSessionId; a copy that cannot tell (a call fails, no session is at the
// console, wtsapi32.dll, which would tell of the changes, cannot be loaded) counts itself as on
// screen, as on a PC with one user. POSIX stand-in: the file that QUILLMERE_CONSOLE_SESSION_FILE
// names holds the console session's id on its first line, and QUILLMERE_SESSION_ID is this
// copy's; on screen when they are equal, or when either variable is unset or empty or the file
// cannot be read.
bool onScreen();

// The running service's place on the desktop, for as long as it lives.
// Windows: one hidden top-level window (not message-only, which hears no broadcasts) on a thread
// of its own with a message loop; it answers WM_QUERYENDSESSION with yes at once and takes
// WM_ENDSESSION (the session does end), ENDSESSION_CLOSEAPP and WM_CLOSE as the session's end.
// The same window carries the notification-area icon: the program's own icon, a tooltip and a
// menu that opens on a right or left click; the icon is added again when the taskbar is made
// again ("TaskbarCreated"), and adding it is retried for a while when it fails at start. The
// window is registered for its own session's notifications (WTSRegisterSessionNotification,
// wtsapi32.dll loaded from the system folder) and takes WTS_CONSOLE_CONNECT and
// WTS_CONSOLE_DISCONNECT as the session coming to the screen and leaving it. Once registered,
// it says where the session stands (onScreen), for a change that came before it could hear
// one; when it cannot be registered, it says that the session is on screen (see onScreen).
// POSIX: SIGTERM, SIGINT and SIGHUP stand for the session's end; a signal that was ignored when
// the service started (nohup, a background job) stays ignored. SIGUSR1 stands for a change of
// the console session: onScreen is asked afresh and said. There is no icon.
// Make it, and destroy it, on the thread that runs the service, before that thread starts any
// other thread: the POSIX stand-in blocks the signals there so that only its own thread takes them.
// They stay blocked after it is destroyed: one that comes then goes with the process.
class Desktop {
public:
    struct Events {
        // The session ends. Called once, on the desktop's own thread, which waits for it to
        // return (Windows ends the process soon after); it should return within a few seconds.
        std::function<void()> ending;
        // An item of the icon's menu was picked: its index in Tray::menu. Called on the
        // desktop's own thread; should return at once.
        std::function<void(std::size_t item)> picked;
        // The icon's menu is about to open. Called on the desktop's own thread; should return
        // at once.
        std::function<void()> opening;
        // The user clicked a warning balloon (NIN_BALLOONUSERCLICK). Called on the desktop's own
        // thread; should return at once.
        std::function<void()> balloonClicked;
        // This session came to the screen (true) or left it (false). Called on the desktop's
        // own thread, never after `ending`; should return at once. The same may come twice.
        std::function<void(bool onScreen)> screen;
    };
    struct Tray {
        std::vector<std::string> menu;  // top to bottom; an empty text is a separator
        std::string tooltip;
        // Asked for each item every time the menu opens, on the desktop's own thread: a check
        // mark (true), a checkable item without one (false), or an item that is not checkable
        // (nothing). Should return at once. Not given: no item is checkable.
        std::function<std::optional<bool>(std::size_t item)> checked;
        // Asked for each item every time the menu opens, after `opening` and `checked`: whether it
        // can be picked (a grayed item cannot). Should return at once. Not given: every item can.
        std::function<bool(std::size_t item)> enabled;
    };

    Desktop(Events events, Tray tray);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // The icon's new tooltip; a line feed starts its second line. Safe from any thread; returns
    // at once.
    void setTooltip(std::string_view text);
    // A notification balloon from the icon, with a warning sign or an information sign; a
    // click on a warning balloon comes as Events::balloonClicked. Safe from any thread; returns
    // at once. The POSIX stand-in has no icon and shows nothing.
    enum class BalloonSign { warning, information };
    void showBalloon(std::string_view title, std::string_view text, BalloonSign sign = BalloonSign::warning);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::platform
