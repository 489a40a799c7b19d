// What the user sees of the program, and what their desktop session tells it: notices, and the
// session's end.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "error.h"

namespace quillmere::platform {

// Shows a modal notice and returns when it is closed (POSIX: writes it to standard error).
void message(std::string_view title, std::string_view text);

// The running service's place on the desktop, for as long as it lives.
// Windows: one hidden top-level window (not message-only, which hears no broadcasts) on a thread
// of its own with a message loop; it answers WM_QUERYENDSESSION with yes at once and takes
// WM_ENDSESSION (the session does end), ENDSESSION_CLOSEAPP and WM_CLOSE as the session's end.
// POSIX: SIGTERM, SIGINT and SIGHUP stand for the session's end; a signal that was ignored when
// the service started (nohup, a background job) stays ignored.
// Make it, and destroy it, on the thread that runs the service, before that thread starts any
// other thread: the POSIX stand-in blocks the signals there so that only its own thread takes them.
class Desktop {
public:
    struct Events {
        // The session ends. Called once, on the desktop's own thread, which waits for it to
        // return (Windows ends the process soon after); it should return within a few seconds.
        std::function<void()> ending;
    };

    explicit Desktop(Events events);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::platform
