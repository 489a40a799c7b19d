#include "session.h"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <future>
#include <thread>

#include "build_config.h"
#include "platform.h"
#include "sign_in.h"
#include "sound_worker.h"

namespace quillmere {

namespace asio = boost::asio;

namespace {

// The end's one step: the mark, and the reset with it (nobody is left to tell of a failure).
void markEnding(bridge& b) {
    if (b.ending) return;
    b.ending = true;
    (void)b.apply(unityGain);
}

}  // namespace

asio::awaitable<void> endService(bridge& b) {
    {
        auto held = co_await b.mu.lock();
        markEnding(b);
    }
    if (b.quit) b.quit();
}

namespace {

// How often the end's waits look whether serving has ended without them: once the io_context
// has stopped, nothing posted to it runs any more, and there is nothing left to wait for.
constexpr std::chrono::milliseconds servingCheck{10};

// Waits for done until `until`; false when the time is up or serving has ended first.
bool waitFor(std::future<void>& done, const asio::io_context& io, Clock::time_point until) {
    for (;;) {
        if (done.wait_for(servingCheck) == std::future_status::ready) return true;
        if (io.stopped() || Clock::now() >= until) return false;
    }
}

}  // namespace

void endServiceAndWait(asio::io_context& io, bridge& b, std::chrono::milliseconds wait) {
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    asio::co_spawn(io, endService(b),
                   [finished = std::move(finished)](std::exception_ptr) mutable { finished.set_value(); });
    if (waitFor(done, io, Clock::now() + wait) || io.stopped()) return;

    // `mu` is still held: the end goes on without it, in one step on the service's task, where
    // nothing else runs meanwhile. The holder is a request waiting for its body, and it finds the
    // mark before it would write anything (gainEndpoint).
    std::promise<void> forced;
    std::future<void> forcedDone = forced.get_future();
    asio::post(io, [&b, forced = std::move(forced)]() mutable {
        markEnding(b);
        if (b.quit) b.quit();
        forced.set_value();
    });
    if (!waitFor(forcedDone, io, Clock::now() + endWithoutLockWait) && b.quit) b.quit();
}

std::string PairingNotice::text(std::string_view code) {
    return "연결 코드: " + std::string(code) +
           "\n\n퀼미어 → 사운드 부스터 → PC 전체 소리에서 이 코드를 입력하세요.\n"
           "확인을 눌러도 연결은 유지됩니다.\n"
           "종료는 퀼미어의 ‘연결 종료’ 버튼을 사용하세요.\n\n"
           "Equalizer APO가 적용된 출력 장치에만 반영됩니다.";
}

PairingNotice::PairingNotice(std::string_view code, Show show) : state_(std::make_shared<State>()) {
    state_->text = text(code);
    state_->show = show ? std::move(show) : Show(platform::message);
}

void PairingNotice::show() {
    if (state_->open.exchange(true)) return;
    // The notice blocks until closed; the thread keeps the state alive, not this object.
    std::thread([state = state_] {
        state->show(title, state->text);
        state->open = false;
    }).detach();
}

bool PairingNotice::open() const { return state_->open; }

std::vector<std::string> trayMenuTexts() {
    std::vector<std::string> texts;
    for (const TrayItem& item : trayMenu) texts.emplace_back(item.text);
    return texts;
}

std::optional<bool> trayItemChecked(std::size_t item) {
    if (item >= trayMenu.size() || trayMenu[item].command != TrayCommand::startAtSignIn) return std::nullopt;
    return startsAtSignIn();
}

bool trayItemEnabled(std::size_t item, bool warningStands) {
    return item >= trayMenu.size() || trayMenu[item].command != TrayCommand::repair || warningStands;
}

std::string trayTooltip(const bridge& b, std::string_view warningLine) {
    const std::string name = QUILLMERE_DISPLAY_NAME " · ";
    std::string tip = name + (!b.serving ? "다른 사용자가 사용 중"
                              : b.paired ? "부스트 " + std::to_string(b.gain) + " %"
                                         : "연결 대기 중");
    if (!warningLine.empty()) tip += "\n" + std::string(warningLine);
    return tip;
}

TrayView::TrayView(SetTooltip setTooltip, Show showBalloon, Show showReport, Show showInformation)
    : setTooltip_(std::move(setTooltip)),
      showBalloon_(std::move(showBalloon)),
      showInformation_(showInformation ? std::move(showInformation) : showBalloon_),
      notice_(std::make_shared<Notice>()) {
    notice_->show = showReport ? std::move(showReport) : Show(platform::message);
}

void TrayView::showState(const bridge& b) { setTooltip_(trayTooltip(b, warningLine_)); }

void TrayView::showCheck(const bridge& b, const SoundCheck& found) {
    SoundCheck check = found;
    check.own.gainWriteFailed = b.gainWriteFailed;
    const auto warning = soundWarning(check);
    warningLine_ = warning ? warning->tooltipLine : "";
    *warning_ = warning.has_value();
    showState(b);
    const auto balloon = balloon_.next(check);  // taken while held too: the repair's balloon tells it
    if (balloon && !balloonsHeld_) showBalloon_(balloon->balloonTitle, balloon->balloonText);
}

void TrayView::holdBalloons(bool held) { balloonsHeld_ = held; }

void TrayView::tell(std::string_view title, std::string_view text, bool warning) {
    (warning ? showBalloon_ : showInformation_)(title, text);
}


void TrayView::report(const std::optional<SoundCheck>& check, std::int64_t gain) {
    std::string text = check ? soundReport(*check, gain) : std::string(noReport);
    if (notice_->open.exchange(true)) return;
    std::thread([notice = notice_, text = std::move(text)] {
        notice->show(soundReportTitle, text);
        notice->open = false;
    }).detach();
}

asio::awaitable<void> runTrayCommand(bridge& b, TrayCommand command, PairingNotice& notice, TrayView& view,
                                     RepairTask repair) {
    // A switch without a default, so that the compiler names a command left out.
    switch (command) {
    case TrayCommand::none:
        break;
    case TrayCommand::repair:
        if (repair) co_await repair();
        break;
    case TrayCommand::soundCheck: {
        std::optional<SoundCheck> check;
        if (b.sound && !b.ending) check = co_await b.sound->fresh();
        auto held = co_await b.mu.lock();
        if (check) check->own.gainWriteFailed = b.gainWriteFailed;
        if (!b.ending) view.report(check, b.gain);
        break;
    }
    case TrayCommand::showCode:
        notice.show();
        break;
    case TrayCommand::forget: {
        auto held = co_await b.mu.lock();
        if (!b.ending) b.forget();
        break;
    }
    case TrayCommand::startAtSignIn:
        // The user's own choice, kept by Windows; nothing of the bridge.
        (void)setStartAtSignIn(!startsAtSignIn());  // the check mark shows whether it took
        break;
    case TrayCommand::boostOff: {
        auto held = co_await b.mu.lock();
        if (!b.ending) (void)b.apply(unityGain);  // the tooltip shows whether it took
        break;
    }
    case TrayCommand::end:
        co_await endService(b);
        break;
    }
}

}  // namespace quillmere
