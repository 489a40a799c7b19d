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
#include "sound_texts.h"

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
// (TrayView::warningStands, as the last check found it), every other item always.
bool trayItemEnabled(std::size_t item, bool warningStands);

// The icon's tooltip for the state under `mu` (a copy that does not serve says that another
// user has the program); a second line says what keeps the boost from being heard, when
// something does (soundWarning).
std::string trayTooltip(const bridge& b, std::string_view warningLine = {});

// What the icon shows of the sound check: the tooltip with its second line, a balloon once per
// start and once per change of the warning, and the "소리 점검" notice (one at a time). It only
// shows what it is given: the checks run on the sound worker (sound_worker.h), never here.
class TrayView {
public:
    using SetTooltip = std::function<void(std::string_view text)>;
    using Show = std::function<void(std::string_view title, std::string_view text)>;

    // showBalloon shows a balloon with the warning sign, showInformation one with the information
    // sign (showBalloon when not given); showReport is the notice operation (platform::message
    // when not given).
    TrayView(SetTooltip setTooltip, Show showBalloon, Show showReport = {}, Show showInformation = {});

    // The tooltip for the bridge's state now, with the last check's second line: after a
    // pairing, a gain or a forget. It reads nothing else, so a gain costs no check.
    void showState(const bridge& b);
    // A check's result, with the gain's write as the bridge last found it: the second line and,
    // on a change, the balloon (none while balloons are held).
    void showCheck(const bridge& b, const SoundCheck& check);
    // While held, a check's result shows no balloon: a repair's own balloon is to tell it.
    void holdBalloons(bool held);
    // A balloon of its own: with the warning sign, or the information sign.
    void tell(std::string_view title, std::string_view text, bool warning);
    // Whether the last check shown found a warning, read from any thread; it outlives the view
    // for as long as a holder keeps it (the icon's menu, which may open while the view goes).
    std::shared_ptr<const std::atomic<bool>> warningStands() const { return warning_; }
    // The whole report of a check (or that none came in time) for `gain`, in a notice on a
    // thread of its own; nothing while one is open.
    void report(const std::optional<SoundCheck>& check, std::int64_t gain);

    // The notice's text when no check came in time.
    static constexpr std::string_view noReport = "소리를 점검하지 못했습니다. 잠시 후 다시 시도하세요.";

private:
    SetTooltip setTooltip_;
    Show showBalloon_;
    Show showInformation_;
    SoundWarningBalloon balloon_;
    bool balloonsHeld_ = false;
    std::string warningLine_;
    std::shared_ptr<std::atomic<bool>> warning_ = std::make_shared<std::atomic<bool>>(false);
    struct Notice {
        Show show;
        std::atomic<bool> open{false};
    };
    std::shared_ptr<Notice> notice_;
};

// What "소리 고치기" runs on the service's task (repairSound, repair.h).
using RepairTask = std::function<boost::asio::awaitable<void>()>;

// What a menu item does, on the service's task: the notice again; under `mu`, the bridge's
// `forget` ("연결 해제"), the gain to unity through `apply`, as a gain request of 100 would, or
// the report of a fresh check from the bridge's sound worker, waited for before `mu` (none of
// them once the service is ending); the repair (nothing without one); starting at sign-in turned
// the other way; or endService.
boost::asio::awaitable<void> runTrayCommand(bridge& b, TrayCommand command, PairingNotice& notice, TrayView& view,
                                            RepairTask repair = {});

}  // namespace quillmere
