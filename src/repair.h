// "소리 고치기": one click on the icon's menu item or on the warning's balloon mends what keeps the
// boost from being heard, as far as the program may: our own files through setup run elevated
// again, Equalizer APO's device choice and the audio enhancements by opening the Windows program
// where the user sets them, and other Preamp lines by naming them (they are never ours to edit).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge.h"
#include "error.h"
#include "platform/launch.h"
#include "sound_texts.h"

namespace quillmere {

class TrayView;

// The one action a repair takes: the first that applies of setup again (our own files), Device
// Selector (Equalizer APO not on the playing device), the Sound control panel (its enhancements
// off) and a notice of the other Preamp line; none when nothing keeps the boost from being heard.
enum class RepairKind { none, setup, deviceSelector, soundPanel, preampNotice };
struct RepairAction {
    RepairKind kind = RepairKind::none;
    std::string notice;  // shown first, for the last three
};
RepairAction repairAction(const SoundCheck& check);

// The title of the repair's notices and of the balloon that says it worked.
inline constexpr std::string_view repairTitle = "소리 고치기";

// The notice after setup did not run through (a declined prompt, a failed setup).
std::string setupFailedText(const Error& err);
// The notice when Equalizer APO records no install folder holding its Device Selector.
inline constexpr std::string_view noDeviceSelectorText =
    "Equalizer APO의 Device Selector를 찾지 못했습니다. Equalizer APO 공식 사이트"
    "(sourceforge.net/projects/equalizerapo)에서 최신 버전을 내려받아 다시 설치하고, 설치 끝에 나오는 "
    "Device Selector에서 소리가 나는 장치를 선택한 뒤 Windows를 다시 시작하세요.";
// The notice when a program could not be started; what is its name with its object particle
// ("소리 설정을").
std::string notStartedText(std::string_view what, const platform::StartFailure& failure);

// The balloon after a repair: that the boost can be heard now, or what still keeps it from that.
struct RepairResult {
    bool fixed = false;
    std::string title;
    std::string text;
};
RepairResult repairResult(const SoundCheck& check);

// Equalizer APO's Device Selector: DeviceSelector.exe, or Configurator.exe of older versions, in
// the folder its installer records (platform::registeredInstallPath); nothing when neither is there.
std::optional<std::string> deviceSelectorProgram();
// The Sound control panel at its playback page: control.exe of the system folder and its
// argument; empty when the system folder is unknown.
std::string soundPanelProgram();
inline constexpr std::string_view soundPanelArgument = "mmsys.cpl,,0";

// Runs the actions off the service's thread (they wait for the elevation prompt, for PowerShell
// and for notices to be closed), one repair at a time, and hands what follows back to the
// service's task: the gain written again after setup (through `apply`, so a copy that does not
// serve still writes nothing), a fresh check from the sound worker, and the result's balloon.
class SoundRepair {
public:
    // What the actions reach outside the program; tests replace them.
    struct System {
        // Setup run elevated through PowerShell, as install runs it, for this program and user.
        std::function<Error()> runSetup;
        std::function<std::optional<std::string>()> deviceSelector;
        std::function<std::string()> soundPanel;
        std::function<std::optional<platform::StartFailure>(const std::string& path,
                                                            const std::vector<std::string>& args)>
            open;
        std::function<void(std::string_view title, std::string_view text)> notice;
    };
    static System system();

    // serviceTask: the executor of the service's io_context, where the bridge is used.
    explicit SoundRepair(boost::asio::any_io_executor serviceTask, System system = SoundRepair::system());
    // Nothing is handed back to the service's task after this: a repair still waiting for its
    // prompt or notice ends with the process.
    ~SoundRepair();
    SoundRepair(const SoundRepair&) = delete;
    SoundRepair& operator=(const SoundRepair&) = delete;

    bool running() const;

    // Under `mu`, on the service's task: takes the action for this check on a thread of its own,
    // unless a repair runs already.
    void start(bridge& b, TrayView& view, const SoundCheck& check);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The menu item "소리 고치기" and a click on the warning's balloon: a fresh check from the bridge's
// sound worker, waited for before `mu`, then under `mu` its action (none once the service is
// ending, or while a repair runs); without a check in time, a balloon says so.
boost::asio::awaitable<void> repairSound(bridge& b, TrayView& view, SoundRepair& repair);

}  // namespace quillmere
