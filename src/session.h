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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge.h"
#include "sound_check.h"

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
enum class TrayCommand { none, showCode, forget, boostOff, startAtSignIn, soundCheck, repair, end };
struct TrayItem {
    std::string_view text;
    TrayCommand command;
};
inline constexpr std::array<TrayItem, 8> trayMenu{{
    {"연결 코드 보기", TrayCommand::showCode},
    {"연결 해제", TrayCommand::forget},
    {"부스트 끄기 (0 dB)", TrayCommand::boostOff},
    {"Windows 시작 시 실행", TrayCommand::startAtSignIn},
    {"소리 점검", TrayCommand::soundCheck},
    {"소리 고치기", TrayCommand::repair},
    {"", TrayCommand::none},
    {"연결 종료", TrayCommand::end},
}};
std::vector<std::string> trayMenuTexts();

// The check mark of an item when the menu opens: whether the program starts at sign-in for
// "Windows 시작 시 실행" (read afresh each time, since Settings and Task Manager change it too);
// nothing for the items that are not checkable.
std::optional<bool> trayItemChecked(std::size_t item);

// Whether an item can be picked when the menu opens: "소리 고치기" only while a warning stands
// (TrayView::warningStands), every other item always.
bool trayItemEnabled(std::size_t item, bool warningStands);

// The icon's tooltip for the state under `mu`; a second line says what keeps the boost from
// being heard, when something does (soundWarning).
std::string trayTooltip(const bridge& b, std::string_view warningLine = {});

// What the icon shows of the sound check: the tooltip with its second line, a balloon once per
// start and once per change of the warning, and the "소리 점검" notice (one at a time).
class TrayView {
public:
    using SetTooltip = std::function<void(std::string_view text)>;
    using Show = std::function<void(std::string_view title, std::string_view text)>;

    // showBalloon shows a balloon with the warning sign, showInformation one with the information
    // sign (showBalloon when not given); showReport is the notice operation (platform::message
    // when not given).
    TrayView(SetTooltip setTooltip, Show showBalloon, Show showReport = {}, Show showInformation = {});

    // Under `mu`: finds out afresh (checkSound, with the gain's write as the bridge last found
    // it) and updates the tooltip and, on a change, the warning's balloon. Returns what it found.
    SoundCheck refresh(const bridge& b);
    // Under `mu`: refresh, then the whole report in a notice on a thread of its own; does
    // nothing more while one is open.
    void report(const bridge& b);
    // Under `mu`, after "소리 고치기": refresh, then a balloon either way, that the boost can be
    // heard now or what still keeps it from that (repairResult).
    void tellRepairResult(const bridge& b);
    // Whether the last refresh found a warning; safe from any thread.
    bool warningStands() const;

private:
    // Checks afresh and updates the tooltip; the check and its warning.
    std::pair<SoundCheck, std::optional<SoundWarning>> update(const bridge& b);

    SetTooltip setTooltip_;
    Show showBalloon_;
    Show showInformation_;
    SoundWarningBalloon balloon_;
    std::shared_ptr<std::atomic<bool>> warning_ = std::make_shared<std::atomic<bool>>(false);
    struct Notice {
        Show show;
        std::atomic<bool> open{false};
    };
    std::shared_ptr<Notice> notice_;
};

// Takes `mu` and refreshes the view: at the menu's opening and when the default device changes.
boost::asio::awaitable<void> refreshTray(bridge& b, TrayView& view);

class SoundRepair;

// What a menu item does, on the service's task: the notice again; under `mu`, the bridge's
// `forget` ("연결 해제"), the gain to unity through `apply`, as a gain request of 100 would, the
// sound check's report, or its repair (repairSound; nothing without a SoundRepair) (none of them
// once the service is ending); starting at sign-in turned the other way; or endService.
boost::asio::awaitable<void> runTrayCommand(bridge& b, TrayCommand command, PairingNotice& notice, TrayView& view,
                                            SoundRepair* repair = nullptr);

}  // namespace quillmere
