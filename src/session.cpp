#include "session.h"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <future>
#include <thread>

#include "build_config.h"
#include "platform.h"

namespace quillmere {

namespace asio = boost::asio;

asio::awaitable<void> endService(bridge& b) {
    {
        auto held = co_await b.mu.lock();
        if (!b.ending) {
            b.ending = true;
            (void)b.apply(unityGain);  // nobody is left to tell of a failure
        }
    }
    if (b.quit) b.quit();
}

void endServiceAndWait(asio::io_context& io, bridge& b, std::chrono::milliseconds wait) {
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    asio::co_spawn(io, endService(b),
                   [finished = std::move(finished)](std::exception_ptr) mutable { finished.set_value(); });
    if (done.wait_for(wait) != std::future_status::ready && b.quit) b.quit();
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

std::string trayTooltip(const bridge& b) {
    const std::string name = QUILLMERE_DISPLAY_NAME " · ";
    if (!b.paired) return name + "연결 대기 중";
    return name + "부스트 " + std::to_string(b.gain) + " %";
}

asio::awaitable<void> runTrayCommand(bridge& b, TrayCommand command, PairingNotice& notice) {
    if (command == TrayCommand::showCode) {
        notice.show();
    } else if (command == TrayCommand::boostOff) {
        auto held = co_await b.mu.lock();
        if (!b.ending) (void)b.apply(unityGain);  // the tooltip shows whether it took
    } else if (command == TrayCommand::end) {
        co_await endService(b);
    }
}

}  // namespace quillmere
