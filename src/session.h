// What the user's desktop session asks of the running service: its end (log-off, shut-down,
// restart, a close request; on POSIX a signal), and the notification-area icon's tooltip and menu.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge.h"

namespace quillmere {

// How long the session's end waits for `mu`, and then for the end made without it; Windows gives
// a program 5 s.
inline constexpr std::chrono::milliseconds sessionEndWait{3000};
inline constexpr std::chrono::milliseconds endWithoutLockWait{1000};

// The service's end: under `mu`, in one step, the gain back to unity through `apply` and the
// bridge's `ending` mark; then the quit hook. The hook runs even when `apply` fails, since the
// service is going anyway.
boost::asio::awaitable<void> endService(bridge& b);

// Runs endService on the service's io_context from another thread and waits for it, at most
// `wait`. When a request has held `mu` all that time, the mark, the reset and the quit hook are
// made without `mu`, in one step on the service's task, waited for at most endWithoutLockWait
// (and when even that does not come, the quit hook runs from here). Returns at once when serving
// ends without it. Either way the server closes and the process ends with status 0.
void endServiceAndWait(boost::asio::io_context& io, bridge& b, std::chrono::milliseconds wait);

// The pairing-code notice: shown at start-up and again from the icon's menu, the same code and
// text each time, and never two at once.
class PairingNotice {
public:
    using Show = std::function<void(std::string_view title, std::string_view text)>;

    static constexpr std::string_view title = "퀼미어 PC 연결 코드";
    static std::string text(std::string_view code);

    // show is the notice operation (platform::message when not given).
    explicit PairingNotice(std::string_view code, Show show = {});

    // Shows the notice on a thread of its own and returns at once; does nothing while it is
    // open. The thread is not waited for: the process may end with the notice open.
    void show();
    bool open() const;

private:
    struct State {
        std::string text;
        Show show;
        std::atomic<bool> open{false};
    };
    std::shared_ptr<State> state_;
};

// The icon's menu, top to bottom; a separator has no text and no command.
enum class TrayCommand { none, showCode, boostOff, end };
struct TrayItem {
    std::string_view text;
    TrayCommand command;
};
inline constexpr std::array<TrayItem, 4> trayMenu{{
    {"연결 코드 보기", TrayCommand::showCode},
    {"부스트 끄기 (0 dB)", TrayCommand::boostOff},
    {"", TrayCommand::none},
    {"연결 종료", TrayCommand::end},
}};
std::vector<std::string> trayMenuTexts();

// The icon's tooltip for the state under `mu`.
std::string trayTooltip(const bridge& b);

// What a menu item does, on the service's task: the notice again; the gain to unity through
// `apply` under `mu`, as a gain request of 100 would; or endService.
boost::asio::awaitable<void> runTrayCommand(bridge& b, TrayCommand command, PairingNotice& notice);

}  // namespace quillmere
