// POSIX stand-in: notices go to standard error, SIGTERM, SIGINT and SIGHUP stand for the
// session's end, and a file and SIGUSR1 for the console session and its changes (see desktop.h).
#include "platform/desktop.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/posix_support.h"
#include "platform/system.h"
#include "text.h"

namespace quillmere::platform {

void message(std::string_view title, std::string_view text) {
    // Always UTF-8, as a Windows notice always holds valid text.
    const std::string out = "== " + replaceInvalidUtf8(title) + " ==\n" + replaceInvalidUtf8(text) + "\n";
    posix::writeAll(STDERR_FILENO, out);
}

bool onScreen() {
    const std::string consoleFile = getEnv("QUILLMERE_CONSOLE_SESSION_FILE");
    const std::string session = getEnv("QUILLMERE_SESSION_ID");
    if (consoleFile.empty() || session.empty()) return true;
    auto text = readFile(consoleFile);
    if (text.failed()) return true;
    return text->substr(0, text->find_first_of("\r\n")) == session;
}

namespace {

// The session's end, and last the change of the console session.
constexpr int screenSignal = SIGUSR1;
constexpr int sessionSignals[] = {SIGTERM, SIGINT, SIGHUP, screenSignal};

// The session's signals, but those ignored when the service started (nohup, a background job):
// they stay ignored. The last one, if any, in *last.
sigset_t heldSignals(int* last = nullptr) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : sessionSignals) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&set, signal);
        if (last) *last = signal;
    }
    return set;
}

}  // namespace

// Blocked for good: a signal unblocked again takes its default action, which ends the process
// with that signal instead of status 0.
void holdSessionEnd() {
    const sigset_t set = heldSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The signals are blocked on the service's thread (and so on every thread it starts later) and
// taken by sigwait on a thread of their own: no handler runs in the middle of other code, and the
// thread sleeps until a signal comes. After the first, it goes on taking them, so that a second
// one during the end changes nothing.
struct Desktop::Impl {
    Events events;
    sigset_t signals;
    int wakeSignal = 0;  // one of `signals`, sent to the thread alone to end it
    std::atomic<bool> stopping{false};
    std::thread waiter;

    void wait() {
        bool ended = false;
        for (;;) {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0 || stopping.load()) return;
            if (signal == screenSignal) {
                if (!ended && events.screen) events.screen(onScreen());
            } else if (!ended && events.ending) {
                ended = true;
                events.ending();
            }
        }
    }
};

Desktop::Desktop(Events events, Tray) : impl_(std::make_unique<Impl>()) {
    impl_->events = std::move(events);
    impl_->signals = heldSignals(&impl_->wakeSignal);
    if (impl_->wakeSignal == 0) return;  // all ignored: nothing to wait for
    pthread_sigmask(SIG_BLOCK, &impl_->signals, nullptr);
    impl_->waiter = std::thread([impl = impl_.get()] { impl->wait(); });
}

// The signals stay blocked (see holdSessionEnd).
Desktop::~Desktop() {
    if (!impl_->waiter.joinable()) return;
    impl_->stopping = true;
    pthread_kill(impl_->waiter.native_handle(), impl_->wakeSignal);
    impl_->waiter.join();
}

void Desktop::setTooltip(std::string_view) {}  // no icon
void Desktop::showBalloon(std::string_view, std::string_view, BalloonSign) {}

}  // namespace quillmere::platform
