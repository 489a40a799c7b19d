#include "repair.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <atomic>
#include <mutex>
#include <thread>

#include "paths.h"
#include "platform.h"
#include "scripts.h"
#include "session.h"
#include "sound_worker.h"

namespace quillmere {

namespace asio = boost::asio;
using platform::OutputDevice;

namespace {

std::string quoted(std::string_view name) { return "‘" + std::string(name) + "’"; }

// The devices named one by one, as the user finds them in Windows' lists.
std::string deviceNames(const std::vector<const OutputDevice*>& devices) {
    std::string names;
    for (const OutputDevice* d : devices) names += (names.empty() ? "" : ", ") + quoted(d->name);
    return names;
}

std::vector<const OutputDevice*> lacking(const SoundCheck& check, bool OutputDevice::*part) {
    std::vector<const OutputDevice*> found;
    for (const OutputDevice* d : playingDevices(check))
        if (!(d->*part)) found.push_back(d);
    return found;
}

}  // namespace

RepairAction repairAction(const SoundCheck& check) {
    if (ownFilesWarning(check.own)) return {RepairKind::setup, {}};
    if (const auto withoutApo = lacking(check, &OutputDevice::apo); !withoutApo.empty())
        return {RepairKind::deviceSelector,
                deviceNames(withoutApo) +
                    "에 Equalizer APO가 없습니다.\n\n이 알림을 닫으면 Equalizer APO의 Device Selector가 열립니다. "
                    "이 장치를 체크하고 OK를 누른 뒤 Windows를 다시 시작하세요. 다시 시작해야 적용됩니다."};
    if (const auto effectsOff = lacking(check, &OutputDevice::effects); !effectsOff.empty())
        return {RepairKind::soundPanel,
                deviceNames(effectsOff) +
                    "의 오디오 향상이 꺼져 있습니다.\n\n이 알림을 닫으면 소리 설정의 재생 탭이 열립니다. 이 장치를 두 번 "
                    "클릭하고, ‘향상’ 탭의 ‘모든 사운드 효과 사용 안 함’을 끄거나 ‘고급’ 탭의 ‘오디오 향상 사용’을 "
                    "켠 뒤 확인을 누르세요."};
    if (boostInaudible(check.preamp)) {
        const PreampLine* line = lowestLine(check.preamp);
        return {RepairKind::preampNotice,
                (line ? line->file + "의 " + quoted(line->text) : std::string(configFileName) + "의 Preamp") +
                    " 줄이 부스트를 상쇄합니다.\n\n이 줄은 퀼미어의 것이 아니라서 고치지 않습니다. Equalizer APO의 "
                    "설정 폴더(config)에서 이 파일을 열어 값을 올리거나 줄을 지우세요."};
    }
    return {};
}

std::string setupFailedText(const Error& err) {
    return "Equalizer APO 연결을 다시 설정하지 못해 아무것도 바뀌지 않았습니다.\n" + err.text();
}

std::string notStartedText(std::string_view what, const platform::StartFailure& failure) {
    return std::string(what) + " 열지 못했습니다.\n" + failure.path + ": " + failure.systemText;
}

RepairResult repairResult(const SoundCheck& check) {
    if (const auto warning = soundWarning(check))
        return {false, "아직 부스트가 들리지 않습니다", warning->balloonText};
    return {true, std::string(repairTitle), "이제 부스트가 들립니다."};
}

std::optional<std::string> deviceSelectorProgram() {
    const std::optional<std::string> folder = platform::registeredInstallPath();
    if (!folder) return std::nullopt;
    for (const std::string_view name : {"DeviceSelector.exe", "Configurator.exe"}) {
        std::string program = joinPath({*folder, name});
        if (!platform::statPath(program)) return program;
    }
    return std::nullopt;
}

std::string soundPanelProgram() {
    const std::string folder = platform::systemFolder();
    return folder.empty() ? std::string() : joinPath({folder, "control.exe"});
}

SoundRepair::System SoundRepair::system() {
    return {
        .runSetup =
            [] {
                // The running program is the installed copy that install set up; the same
                // script and runner, so the same one prompt.
                auto sid = platform::userSid();
                if (sid.failed()) return sid.error();
                auto self = platform::executablePath();
                if (self.failed()) return self.error();
                return powershell(elevatedSetupScript(*self, *sid));
            },
        .deviceSelector = deviceSelectorProgram,
        .soundPanel = soundPanelProgram,
        .open = platform::openProgram,
        .notice = platform::message,
    };
}

struct SoundRepair::State {
    asio::any_io_executor serviceTask;
    System system;
    std::atomic<bool> running{false};
    std::mutex mu;      // guards `open`
    bool open = true;   // the SoundRepair still lives: the service's task may be given work
};

namespace {

// The result's balloon for a check handed back under `mu`, or that none came in time.
void tellResult(const bridge& b, TrayView& view, std::optional<SoundCheck> check) {
    if (!check) return view.tell(repairTitle, TrayView::noReport, true);
    check->own.gainWriteFailed = b.gainWriteFailed;
    const RepairResult result = repairResult(*check);
    view.tell(result.title, result.text, !result.fixed);
}

// On the service's task once the action is done: the gain written again after setup (which
// wrote 0 dB), then a check begun after that, and its balloon in place of the warning's.
asio::awaitable<void> finishRepair(bridge& b, TrayView& view, bool rewriteGain) {
    {
        auto held = co_await b.mu.lock();
        if (b.ending) co_return;
        if (rewriteGain) (void)b.apply(b.gain);  // the balloon tells whether it took
        view.holdBalloons(true);
    }
    std::optional<SoundCheck> check;
    if (b.sound) check = co_await b.sound->fresh();
    auto held = co_await b.mu.lock();
    view.holdBalloons(false);
    if (b.ending) co_return;
    tellResult(b, view, std::move(check));
}

// The action itself, on the repair's own thread; true when the gain file is to be written again.
bool act(const SoundRepair::System& system, const RepairAction& action) {
    const auto open = [&](std::string_view what, const std::string& program, const std::vector<std::string>& args) {
        if (const auto failed = system.open(program, args)) system.notice(repairTitle, notStartedText(what, *failed));
    };
    switch (action.kind) {
    case RepairKind::none:
        return false;
    case RepairKind::setup:
        if (const Error failed = system.runSetup()) {
            system.notice(repairTitle, setupFailedText(failed));
            return false;
        }
        return true;
    case RepairKind::deviceSelector:
        system.notice(repairTitle, action.notice);
        if (const auto program = system.deviceSelector())
            open("Device Selector를", *program, {});
        else
            system.notice(repairTitle, noDeviceSelectorText);
        return false;
    case RepairKind::soundPanel: {
        system.notice(repairTitle, action.notice);
        const std::string program = system.soundPanel();
        if (program.empty())
            system.notice(repairTitle, notStartedText("소리 설정을", {"control.exe", "the system folder is unknown"}));
        else
            open("소리 설정을", program, {std::string(soundPanelArgument)});
        return false;
    }
    case RepairKind::preampNotice:
        system.notice(repairTitle, action.notice);
        return false;
    }
    return false;
}

}  // namespace

SoundRepair::SoundRepair(asio::any_io_executor serviceTask, System system) : state_(std::make_shared<State>()) {
    state_->serviceTask = std::move(serviceTask);
    state_->system = std::move(system);
}

SoundRepair::~SoundRepair() {
    const std::lock_guard lock(state_->mu);
    state_->open = false;
}

bool SoundRepair::running() const { return state_->running; }

void SoundRepair::start(bridge& b, TrayView& view, const SoundCheck& check) {
    if (state_->running.exchange(true)) return;
    // The thread keeps the state alive, not this object; it is not waited for, as it may wait
    // for the user for as long as the service runs.
    std::thread([state = state_, action = repairAction(check), &b, &view] {
        const bool rewriteGain = act(state->system, action);
        const std::lock_guard lock(state->mu);
        state->running = false;
        if (state->open) asio::co_spawn(state->serviceTask, finishRepair(b, view, rewriteGain), asio::detached);
    }).detach();
}

asio::awaitable<void> repairSound(bridge& b, TrayView& view, SoundRepair& repair) {
    if (b.ending || repair.running()) co_return;
    // The check may take long: other requests, the menu and the end go on meanwhile.
    std::optional<SoundCheck> check;
    if (b.sound) check = co_await b.sound->fresh();
    auto held = co_await b.mu.lock();
    if (b.ending || repair.running()) co_return;
    if (check) check->own.gainWriteFailed = b.gainWriteFailed;
    if (!check || repairAction(*check).kind == RepairKind::none)
        tellResult(b, view, std::move(check));  // nothing to do: the balloon says so at once
    else
        repair.start(b, view, *check);
}

}  // namespace quillmere
