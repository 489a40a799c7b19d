#include "repair.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform.h"
#include "session.h"
#include "sound_worker.h"
#include "test_support.h"

namespace quillmere {
namespace {

using namespace testing;
namespace asio = boost::asio;
using platform::OutputDevice;

// The two flags are apo and effects, in that order. This device has both, so as the default it
// raises no warning; hdmi lacks the first and headset the second, which leads to two different
// repairs.
const OutputDevice speakers{"{speakers}", "스피커 (Realtek(R) Audio)", true, true};
const OutputDevice hdmi{"{hdmi}", "HDMI (NVIDIA High Definition Audio)", false, true};
const OutputDevice headset{"{headset}", "헤드셋 (USB Audio)", true, false};
// The first number is the total in dB, and the list holds each line's file, text and own value. A
// later case shows the sum: lines of -2 and -6.5 come with a total of -8.5.
const OtherPreamp shipped{-6, false, {{"config.txt", "Preamp: -6 dB", -6}}};

// Builds a check from devices and Preamp lines alone, then puts the own-file state in afterwards.
// With `own` left out the state raises no warning of its own, so such a case depends only on the
// devices and the Preamp.
SoundCheck checkOf(std::vector<OutputDevice> devices, std::optional<std::string> defaultId, OtherPreamp preamp,
                   OwnFiles own = {}) {
    SoundCheck check = makeSoundCheck(std::move(devices), std::move(defaultId), std::move(preamp));
    check.own = own;
    return check;
}

// The cases below reuse the part from the first blank line on for another list of device names, so
// the wording must keep that "\n\n" between the first sentence and the instructions.
const std::string selectorNotice =
    "‘HDMI (NVIDIA High Definition Audio)’에 Equalizer APO가 없습니다.\n\n이 알림을 닫으면 Equalizer APO의 Device "
    "Selector가 열립니다. 이 장치를 체크하고 OK를 누른 뒤 Windows를 다시 시작하세요. 다시 시작해야 적용됩니다.";
const std::string panelNotice =
    "‘헤드셋 (USB Audio)’의 오디오 향상이 꺼져 있습니다.\n\n이 알림을 닫으면 소리 설정의 재생 탭이 열립니다. 이 장치를 "
    "두 번 클릭하고, ‘향상’ 탭의 ‘모든 사운드 효과 사용 안 함’을 끄거나 ‘고급’ 탭의 ‘오디오 향상 사용’을 켠 뒤 "
    "확인을 누르세요.";
// The case with two Preamp lines takes the tail from " 줄이" onward and puts another file and line
// before it; rewording that phrase makes the `find` there fail.
const std::string preampNotice =
    "config.txt의 ‘Preamp: -6 dB’ 줄이 부스트를 상쇄합니다.\n\n이 줄은 퀼미어의 것이 아니라서 고치지 않습니다. "
    "Equalizer APO의 설정 폴더(config)에서 이 파일을 열어 값을 올리거나 줄을 지우세요.";

// One action per check: the first that applies, in the order setup, Device Selector, Sound
// control panel, the Preamp notice.
TEST(RepairAction, TheFirstThatApplies) {
    // The fields are: hook present, gain file present, last write failed. Each of the three states
    // has at least one fault that only setup mends, and `unhooked` has all of them at once.
    const OwnFiles unhooked{false, false, true}, noGainFile{true, false, false}, writeFailed{true, true, true};
    const struct {
        const char* what;
        SoundCheck check;
        RepairKind kind;
        // Empty for `none` and also for `setup`, which goes ahead without a notice of its own. The
        // other kinds tell the user what to do by hand.
        std::string notice;
    } cases[] = {
        {"nothing keeps the boost", checkOf({speakers, hdmi}, "{speakers}", {-3, false, {}}), RepairKind::none, ""},
        {"no devices known", checkOf({}, std::nullopt, {}), RepairKind::none, ""},
        {"the hook lost, beside everything else", checkOf({hdmi, headset}, "{hdmi}", shipped, unhooked),
         RepairKind::setup, ""},
        {"the gain file gone", checkOf({speakers}, "{speakers}", {}, noGainFile), RepairKind::setup, ""},
        {"a gain that could not be written", checkOf({speakers}, "{speakers}", {}, writeFailed), RepairKind::setup,
         ""},
        {"the default lacks Equalizer APO, the Preamp cancels too", checkOf({speakers, hdmi}, "{hdmi}", shipped),
         RepairKind::deviceSelector, selectorNotice},
        {"no default, none carries it: every one lacking named",
         checkOf({hdmi, {"{tv}", "TV", false, false}}, std::nullopt, {}), RepairKind::deviceSelector,
         "‘HDMI (NVIDIA High Definition Audio)’, ‘TV’에 Equalizer APO가 없습니다." +
             selectorNotice.substr(selectorNotice.find("\n\n"))},
        {"no default, one carries it", checkOf({hdmi, speakers}, std::nullopt, {}), RepairKind::none, ""},
        {"the default's enhancements off", checkOf({speakers, headset}, "{headset}", shipped), RepairKind::soundPanel,
         panelNotice},
        {"the shipped Preamp line", checkOf({speakers}, "{speakers}", shipped), RepairKind::preampNotice,
         preampNotice},
        {"the lowest of two Preamp lines named",
         checkOf({}, std::nullopt, {-8.5, true, {{"config.txt", "Preamp: -2 dB", -2}, {"eq/room.txt", "Preamp: -6.5 dB", -6.5}}}),
         RepairKind::preampNotice,
         "eq/room.txt의 ‘Preamp: -6.5 dB’" + preampNotice.substr(preampNotice.find(" 줄이"))},
    };
    // Covers the quiet cases too: with no default device known, one device that carries Equalizer
    // APO is enough to give no repair, and a total of -3 dB with no lines listed gives none
    // either, while -6 dB does.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RepairAction action = repairAction(c.check);
        EXPECT_EQ(action.kind, c.kind);
        EXPECT_EQ(action.notice, c.notice);
        // A repair is offered exactly while a warning stands.
        EXPECT_EQ(soundWarning(c.check).has_value(), c.kind != RepairKind::none);
    }
}

// Only one own-file fault is named at a time. In the first case the hook is lost and the write
// failed as well, yet just the hook is told; a failed write comes up only when hook and file are
// both there.
TEST(RepairAction, OwnFilesInTheWarningFirst) {
    const struct {
        OwnFiles own;
        const char* tooltip;
        const char* balloon;
    } cases[] = {
        {{false, true, true}, "부스트가 들리지 않음: Equalizer APO 설정에서 연결 빠짐",
         "Equalizer APO 설정(config.txt)에서 퀼미어 연결이 빠졌습니다. 이 알림이나 아이콘 메뉴의 ‘소리 고치기’를 "
         "누르면 다시 연결합니다."},
        {{true, false, false}, "부스트가 들리지 않음: 부스트 파일 없음",
         "부스트 파일(quillmere-web-gain.txt)이 없습니다. 이 알림이나 아이콘 메뉴의 ‘소리 고치기’를 누르면 다시 "
         "만듭니다."},
        {{true, true, true}, "부스트가 들리지 않음: 부스트를 쓰지 못함",
         "부스트를 quillmere-web-gain.txt에 쓰지 못했습니다. 이 알림이나 아이콘 메뉴의 ‘소리 고치기’를 누르면 권한을 "
         "다시 설정합니다."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tooltip);
        const auto alone = soundWarning(checkOf({speakers}, "{speakers}", {}, c.own));
        // Stops the test here when no warning came back, because the next lines dereference the
        // optional.
        ASSERT_TRUE(alone);
        EXPECT_EQ(alone->tooltipLine, c.tooltip);
        EXPECT_EQ(alone->balloonText, c.balloon);
        // Before what the devices and the Preamp lines tell.
        const auto all = soundWarning(checkOf({speakers, hdmi}, "{hdmi}", shipped, c.own));
        ASSERT_TRUE(all);
        // Tooltip parts are joined with ", " in a fixed order: own files, then the default device,
        // then the Preamp total. The balloon puts its parts on separate lines instead.
        EXPECT_EQ(all->tooltipLine, std::string(c.tooltip) + ", 기본 장치에 Equalizer APO 없음, 다른 Preamp -6 dB");
        EXPECT_TRUE(all->balloonText.starts_with(std::string(c.balloon) + "\n‘HDMI")) << all->balloonText;
    }
}

TEST(OwnFiles, HookInAnyLetterCaseAndTheGainFileARegularFile) {
    ConfigFolder folder("Preamp: -6 dB\r\n# include: QUILLMERE-WEB-GAIN.TXT\r\n");
    EXPECT_EQ(findOwnFiles(folder.path()), (OwnFiles{true, false, false}));
    folder.write("quillmere-web-gain.txt", gainFileText(100));
    EXPECT_EQ(findOwnFiles(folder.path()), (OwnFiles{true, true, false}));
    // Rewritten whole by another program, without the directive.
    folder.write("config.txt", "Preamp: -6 dB\r\nInclude: example.txt\r\n");
    // The gain file is still there, so only the first flag drops: the two facts are found
    // independently of each other.
    EXPECT_EQ(findOwnFiles(folder.path()), (OwnFiles{false, true, false}));
    // The file has to go first, since a directory cannot be created under a name that is taken.
    // Afterwards the name exists but is no regular file, and the second flag must read false.
    std::filesystem::remove(folder.file("quillmere-web-gain.txt"));
    std::filesystem::create_directory(folder.file("quillmere-web-gain.txt"));
    EXPECT_EQ(findOwnFiles(folder.path()), (OwnFiles{false, false, false}));
    // The full check must carry the same own-file result as the direct call, or the warning and
    // the repair would work from different facts.
    EXPECT_EQ(checkSound(folder.path()).own, (OwnFiles{false, false, false}));
    // A config.txt that cannot be read tells nothing of the hook.
    std::filesystem::remove(folder.file("config.txt"));
    // A directory under that name makes reading it as a file fail. The hook then counts as
    // present, so a passing read error does not raise a warning about a lost connection.
    std::filesystem::create_directory(folder.file("config.txt"));
    EXPECT_EQ(findOwnFiles(folder.path()), (OwnFiles{true, false, false}));
}

// Requests notice our own files without a read of their own: GET /status the hook, a gain its
// write; each change is heard once, under the lock (it asks the sound worker for a check).
TEST(OwnFiles, NoticedByRequestsOncePerChange) {
    ConfigFolder folder;
    auto b = testBridge(folder.path());
    // A successful write before the callback is set, so that the list below starts empty and holds
    // only changes made by the requests.
    ASSERT_FALSE(b->apply(150));
    using Seen = std::pair<bool, bool>;  // hook, the last write failed
    std::vector<Seen> heard;
    b->ownFilesChanged = [&] {
        // The callback reads `hookSeen` and `gainWriteFailed`, which belong to the state under
        // `mu`; whoever calls it must already hold the lock, and the callback must not try to take
        // it again.
        EXPECT_TRUE(b->mu.locked());
        heard.emplace_back(b->hookSeen, b->gainWriteFailed);
    };
    const Fields control = {{"Origin", std::string(testOrigin)}, {"Authorization", "Bearer " + testToken}};
    const auto status = [&] { return serve(*b, {"GET", "/status", "127.0.0.1:19871", control, ""}).body; };
    const auto gain = [&](int g) {
        return serve(*b, {"POST", "/gain", "127.0.0.1:19871", control, "{\"gain\":" + std::to_string(g) + "}"}).status;
    };
    EXPECT_EQ(status(), "{\"configured\":true,\"gain\":150,\"scope\":\"Equalizer APO output devices\",\"version\":\"1.0\"}\n");
    folder.write("config.txt", "Preamp: -6 dB\r\n");  // another program wrote it whole
    // First change: the hook is found lost, giving {false, false}. The same request again finds
    // the same state and must add nothing.
    EXPECT_EQ(status(), "{\"configured\":false,\"gain\":150,\"scope\":\"Equalizer APO output devices\",\"version\":\"1.0\"}\n");
    EXPECT_EQ(status(), "{\"configured\":false,\"gain\":150,\"scope\":\"Equalizer APO output devices\",\"version\":\"1.0\"}\n");
    // Without the hook a gain is refused and counts as a failed write, giving {false, true}. The
    // second refusal is no change, and the gain stays at 150, as the later status shows.
    EXPECT_EQ(gain(160), 409);
    EXPECT_EQ(gain(170), 409);
    folder.write("config.txt", "Include: quillmere-web-gain.txt\r\n");
    std::filesystem::remove(folder.file("quillmere-web-gain.txt"));
    // The hook is back, but a status request writes nothing, so the earlier write failure still
    // stands: {true, true}. The absent gain file does not alter the answer.
    EXPECT_EQ(status(), "{\"configured\":true,\"gain\":150,\"scope\":\"Equalizer APO output devices\",\"version\":\"1.0\"}\n");
    // A successful write clears the failure, giving {true, false}, and also creates the gain file
    // that was removed above. The next gain succeeds too and is not heard.
    EXPECT_EQ(gain(180), 200);  // written afresh
    EXPECT_EQ(gain(190), 200);
    EXPECT_EQ(heard, (std::vector<Seen>{{false, false}, {false, true}, {true, true}, {true, false}}));
    // A copy that does not serve writes nothing, so it finds nothing about the write.
    b->serving = false;
    // The same loss of the hook that led to 409 above. Here the gain is accepted with 200, because
    // a copy that does not serve only keeps the value, and the list stays at four.
    folder.write("config.txt", "Preamp: -6 dB\r\n");
    EXPECT_EQ(gain(200), 200);
    EXPECT_EQ(heard.size(), 4u);
}

TEST(TrayItemEnabled, RepairOnlyWhileAWarningStands) {
    // Goes through the whole menu, so a newly added item must also stay enabled in both states
    // unless it is the repair command.
    for (std::size_t i = 0; i < trayMenu.size(); ++i) {
        const bool repair = trayMenu[i].command == TrayCommand::repair;
        EXPECT_TRUE(trayItemEnabled(i, true)) << i;
        EXPECT_EQ(trayItemEnabled(i, false), !repair) << i;
    }
    // These positions are fixed by the test: the check at index 4, directly followed by the repair
    // at 5. Moving menu items means changing both lines.
    EXPECT_EQ(trayMenu[5].text, "소리 고치기");
    EXPECT_EQ(trayMenu[4].text, "소리 점검");
}

// What reached outside the program, in order.
struct Recorder {
    // Calls arrive from the service's thread, where balloons are shown, and from the repair's own
    // thread, so adding needs the lock.
    std::mutex mu;
    std::vector<std::string> calls;
    void add(std::string call) {
        const std::lock_guard lock(mu);
        calls.push_back(std::move(call));
    }
};

// A repair on a service-like set-up: the io_context runs on a thread of its own, as the service's
// task does, and the repair's own thread hands back to it.
struct RepairRun {
    // config: config.txt's text; the gain file is written as at the service's start, when it can be.
    explicit RepairRun(std::string_view config) : folder(config) { (void)b->apply(unityGain); }

    // Runs "소리 고치기" and waits until its result's balloon is shown.
    std::vector<std::string> repair(SoundRepair::System system) {
        // Set from inside the balloon callback on the service's thread and waited for on the
        // test's thread.
        std::promise<void> told;
        // The first balloon is the warning's, from the check that picks the action; the next one
        // tells the result.
        int balloons = 0;
        // Makes one callback per icon sign, all sharing the one counter, so the second balloon
        // ends the wait whether it warns or informs. The test is for exactly 2, since setting a
        // promise twice throws.
        const auto balloon = [&](std::string sign) {
            return [&, sign](std::string_view title, std::string_view text) {
                record.add(sign + "|" + std::string(title) + "|" + std::string(text));
                if (++balloons == 2) told.set_value();
            };
        };
        TrayView view([&](std::string_view tip) { tips.emplace_back(tip); }, balloon("warning"),
                      [](std::string_view, std::string_view) {}, balloon("information"));
        asio::io_context io;
        // Without this guard `io.run()` could return for lack of work before the command is
        // spawned, and the wait below would run into its time limit.
        auto work = asio::make_work_guard(io);
        // The sound worker as the service wires it: every result to the icon.
        SoundWorker sound(io.get_executor(), [dir = b->dir] { return checkSound(dir); },
                          [&](const SoundCheck& check) {
                              // Keeps the state that requests compare against in step with the
                              // worker's result, so a request does not report as new what the
                              // check already found.
                              b->hookSeen = check.own.hooked;
                              view.showCheck(*b, check);
                          });
        // The bridge must know the worker before the command runs, as the command asks for its
        // checks through the bridge.
        b->sound = &sound;
        sound.start();
        std::thread service([&] { io.run(); });
        {
            // The inner scope ends the repair while the io_context is still running, so its thread
            // can still hand back its result. The command's coroutine refers to the repair, the
            // notice and the task, so it must be finished before the scope closes.
            SoundRepair repair(io.get_executor(), std::move(system));
            PairingNotice notice(b->code, [](std::string_view, std::string_view) {});
            const RepairTask task = [&] { return repairSound(*b, view, repair); };
            asio::co_spawn(io, runTrayCommand(*b, TrayCommand::repair, notice, view, task), asio::detached);
            // An EXPECT, not an ASSERT: after a timeout the code below must still run, because
            // leaving the function with a joinable `std::thread` would end the whole test program.
            EXPECT_EQ(told.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
            // Handed back on the service's task: the last thing there is done.
            std::promise<void> drained;
            // The balloon callback fires in the middle of a handler. There is only one thread
            // running the io_context, so a handler posted now runs after that one has returned.
            asio::post(io, [&] { drained.set_value(); });
            drained.get_future().wait();
        }
        // Lets `run()` return once nothing is left to do; the join then makes sure no handler
        // still uses the local view or worker when they are destroyed.
        work.reset();
        service.join();
        // The bridge outlives this call, while the worker is a local; the pointer would dangle.
        b->sound = nullptr;
        return record.calls;
    }

    SoundRepair::System recording() {
        return {
            .runSetup = [this] { record.add("setup"); return Error(); },
            .deviceSelector = [this]() -> std::optional<std::string> { record.add("find selector"); return "C:\\EQ\\DeviceSelector.exe"; },
            .soundPanel = [this] { record.add("find panel"); return std::string("C:\\Windows\\System32\\control.exe"); },
            .open = [this](const std::string& path, const std::vector<std::string>& args)
                -> std::optional<platform::StartFailure> {
                // Program and arguments are flattened into one string with spaces between, for
                // example "open C:\\Windows\\System32\\control.exe mmsys.cpl,,0".
                std::string call = "open " + path;
                for (const std::string& a : args) call += " " + a;
                record.add(call);
                return std::nullopt;
            },
            .notice = [this](std::string_view title, std::string_view text) {
                record.add("notice|" + std::string(title) + "|" + std::string(text));
            },
        };
    }

    // Must stay declared before `b`, whose initializer uses its path; members are initialized in
    // the order of declaration.
    ConfigFolder folder;
    std::unique_ptr<bridge> b = testBridge(folder.path());
    Recorder record;
    std::vector<std::string> tips;
};

// Recorded balloons have the form sign, title, text, separated by "|". This is the one shown when
// no warning is left after a repair.
const std::string fixed = "information|소리 고치기|이제 부스트가 들립니다.";

TEST(SoundRepair, SetupAgainThenTheGainWrittenAgainAndTheResult) {
    // The hook lost to another program; the page had set 200 before.
    RepairRun run("Include: quillmere-web-gain.txt\r\n");
    // Works only while the hook is in place, which is why the config is overwritten afterwards and
    // not given to the constructor in that state.
    ASSERT_FALSE(run.b->apply(200));
    run.folder.write("config.txt", "Preamp: 0 dB\r\n");
    SoundRepair::System system = run.recording();
    system.runSetup = [&] {
        // What setup does: the hook appended, the gain file at 0 dB.
        run.record.add("setup");
        run.folder.write("config.txt", "Preamp: 0 dB\r\n\r\n# Quillmere PC bridge BEGIN\r\nInclude: quillmere-web-gain.txt\r\n");
        // Setup leaves the file at 100, so the 200 expected at the end can only come from the
        // repair writing the bridge's gain again after setup.
        run.folder.write("quillmere-web-gain.txt", gainFileText(100));
        return Error();
    };
    EXPECT_EQ(run.repair(system), (std::vector<std::string>{"warning|부스트가 들리지 않습니다|Equalizer APO 설정(config.txt)에서 "
                                                           "퀼미어 연결이 빠졌습니다. 이 알림이나 아이콘 메뉴의 ‘소리 "
                                                           "고치기’를 누르면 다시 연결합니다.",
                                                           "setup", fixed}));
    EXPECT_EQ(run.folder.read("quillmere-web-gain.txt"), gainFileText(200));
    EXPECT_EQ(run.b->gain, 200);
    EXPECT_EQ(run.tips.back(), "퀼미어 PC 연결 · 연결 대기 중");
}

TEST(SoundRepair, DeclinedPromptChangesNothingAndSaysSo) {
    RepairRun run("Preamp: 0 dB\r\n");
    SoundRepair::System system = run.recording();
    // A non-empty Error stands for a failed setup, and nothing is written here, as when the user
    // declines the prompt.
    system.runSetup = [&] {
        run.record.add("setup");
        return Error("exit status 1: Start-Process : The operation was canceled by the user.\r\n");
    };
    const auto calls = run.repair(system);
    // One call more than after a successful setup: the notice with the error text comes between
    // setup and the result's balloon.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1], "setup");
    // The error's text is passed on unchanged after the first line, including its closing "\r\n".
    EXPECT_EQ(calls[2], "notice|소리 고치기|Equalizer APO 연결을 다시 설정하지 못해 아무것도 바뀌지 않았습니다.\n"
                        "exit status 1: Start-Process : The operation was canceled by the user.\r\n");
    EXPECT_EQ(calls[3], "warning|아직 부스트가 들리지 않습니다|" + soundWarning(checkOf({}, std::nullopt, {}, {false, false, false}))->balloonText);
    EXPECT_EQ(run.folder.read("config.txt"), "Preamp: 0 dB\r\n");
    EXPECT_FALSE(std::filesystem::exists(run.folder.file("quillmere-web-gain.txt")));
}

// The POSIX stand-in's output devices: the three above, with the one given the default.
struct StandInDevices {
    // Writes one file per device, named by its id. For hdmi the lines are its name, active=1,
    // apo=0 and effects=1. The file "default" holds the id of the default device.
    explicit StandInDevices(const std::string& defaultId) {
        for (const OutputDevice* d : {&speakers, &hdmi, &headset})
            audio.write(d->id, "name=" + d->name + "\nactive=1\napo=" + (d->apo ? "1" : "0") +
                                   "\neffects=" + (d->effects ? "1" : "0") + "\n");
        audio.write("default", defaultId);
    }
    // Declared before `folder`, which takes its path. Destruction runs the other way round, so the
    // variable's guard goes first and the directory after it.
    ConfigFolder audio{""};
    ScopedEnv folder{"QUILLMERE_AUDIO_FOLDER", audio.path()};
};

// Setup mends the hook, yet the default device still lacks Equalizer APO: the check after the
// repair shows no warning's balloon of its own; the result's balloon says what remains.
TEST(SoundRepair, WhatRemainsToldOnceInTheResult) {
#ifdef _WIN32
    GTEST_SKIP() << "the devices come from the registry";
#endif
    // Must exist before the first check runs, since the checks read the devices through the
    // variable it sets.
    const StandInDevices audio("{hdmi}");
    RepairRun run("Preamp: 0 dB\r\n");
    SoundRepair::System system = run.recording();
    system.runSetup = [&] {
        run.record.add("setup");
        run.folder.write("config.txt", "Preamp: 0 dB\r\nInclude: quillmere-web-gain.txt\r\n");
        run.folder.write("quillmere-web-gain.txt", gainFileText(100));
        return Error();
    };
    const auto calls = run.repair(system);
    ASSERT_EQ(calls.size(), 3u);
    // Only the beginning is compared: the hook comes first in the balloon, and the text about the
    // default device follows it on a new line.
    EXPECT_TRUE(calls[0].starts_with("warning|부스트가 들리지 않습니다|Equalizer APO 설정(config.txt)에서")) << calls[0];
    EXPECT_EQ(calls[1], "setup");
    EXPECT_EQ(calls[2], "warning|아직 부스트가 들리지 않습니다|" + soundWarning(checkOf({hdmi}, "{hdmi}", {}))->balloonText);
    EXPECT_EQ(run.tips.back(), "퀼미어 PC 연결 · 연결 대기 중\n부스트가 들리지 않음: 기본 장치에 Equalizer APO 없음");
}

TEST(SoundRepair, NoticeFirstThenTheProgram) {
    struct Case {
        const char* what;
        // Passed to StandInDevices as the id of the default device, such as "{hdmi}". The same
        // three devices exist in each case; only the default differs.
        std::string devices;  // the stand-in's files: "<id>=<lines>;..."
        std::string config;
        std::vector<std::string> after;  // what follows the start's balloon
    };
    const std::string hooked = "Include: quillmere-web-gain.txt\r\n";
    const Case cases[] = {
        {"Equalizer APO not on the default device", "{hdmi}", hooked,
         {"notice|소리 고치기|" + selectorNotice, "find selector", "open C:\\EQ\\DeviceSelector.exe"}},
        {"its enhancements off", "{headset}", hooked,
         {"notice|소리 고치기|" + panelNotice, "find panel", "open C:\\Windows\\System32\\control.exe mmsys.cpl,,0"}},
        {"a Preamp line that cancels", "{speakers}", "Preamp: -6 dB\r\n" + hooked, {"notice|소리 고치기|" + preampNotice}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
#ifdef _WIN32
        GTEST_SKIP() << "the devices come from the registry";
#endif
        const StandInDevices audio(c.devices);
        RepairRun run(c.config);
        const auto calls = run.repair(run.recording());
        // With fewer than two calls the range from begin() + 1 to end() - 1 below would be
        // invalid, so the test stops here first.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_TRUE(calls.front().starts_with("warning|부스트가 들리지 않습니다|")) << calls.front();
        // Cuts off the first warning and the result's balloon and compares what lies between. The
        // notice must come before the program is looked up and opened; for a Preamp line nothing
        // is opened at all.
        EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end() - 1), c.after);
        // Nothing changed meanwhile: the same warning, in the result's balloon.
        EXPECT_EQ(calls.back(), "warning|아직 부스트가 들리지 않습니다|" + calls.front().substr(calls.front().rfind('|') + 1));
    }
}

#ifndef _WIN32
// The POSIX stand-ins of what the repair opens: Device Selector in the folder of Equalizer APO's
// InstallPath, control.exe in the system folder, each started by its full path and recorded by
// the program started there.
TEST(SoundRepair, ProgramsFoundByTheirFullPathAndStarted) {
    ConfigFolder places("");
    // `key` is a directory that plays the registry key, with each value as a file in it; `log` is
    // where the started scripts leave their records.
    const std::string install = places.file("Equalizer APO"), system = places.file("System32"),
                      key = places.file("EqualizerAPO-key"), log = places.file("log"), decoys = places.file("bin");
    for (const std::string& folder : {install, system, key, log, decoys}) std::filesystem::create_directory(folder);
    const ScopedEnv keyVariable("QUILLMERE_EQUALIZER_APO_KEY", key);
    const ScopedEnv systemVariable("QUILLMERE_SYSTEM_FOLDER", system);
    const ScopedEnv logVariable("QUILLMERE_FAKE_LOG", log);
    // Decoys of the same names in PATH are never run.
    const ScopedEnv path("PATH", decoys + ":" + platform::getEnv("PATH"));
    // Writes a shell script that records its own path and its arguments, one per line, in a log
    // file of its own name. It writes to a .tmp file and renames it, so a reader never sees a
    // half-written record.
    const auto recorder = [&](const std::string& file) {
        std::ofstream(file) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" >\"$QUILLMERE_FAKE_LOG/$(basename \"$0\").tmp\"\n"
                               "mv \"$QUILLMERE_FAKE_LOG/$(basename \"$0\").tmp\" \"$QUILLMERE_FAKE_LOG/$(basename \"$0\")\"\n";
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    };
    const auto recorded = [&](const std::string& name) {
        std::string text;
        // The program runs on its own after being started, so its record is awaited: up to 400
        // tries with 25 ms between them, about 10 seconds. If none appears the text stays empty
        // and the comparison fails.
        for (int i = 0; i < 400 && text.empty(); ++i) {
            if (auto read = platform::readFile(log + "/" + name); !read.failed()) text = *read;
            else std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return text;
    };

    EXPECT_EQ(deviceSelectorProgram(), std::nullopt);  // no InstallPath
    ASSERT_FALSE(writeFile(key + "/InstallPath", install + "\n"));
    EXPECT_EQ(deviceSelectorProgram(), std::nullopt);  // nothing there
    // With only Configurator.exe in the folder, that one is taken. Once DeviceSelector.exe exists
    // beside it, it is preferred, though the other is still there.
    recorder(install + "/Configurator.exe");
    EXPECT_EQ(deviceSelectorProgram(), install + "/Configurator.exe");
    recorder(install + "/DeviceSelector.exe");
    EXPECT_EQ(deviceSelectorProgram(), install + "/DeviceSelector.exe");
    // A relative InstallPath gives no program, since it would be resolved against whatever the
    // current directory happens to be.
    ASSERT_FALSE(writeFile(key + "/InstallPath", "relative/EQ\n"));
    EXPECT_EQ(deviceSelectorProgram(), std::nullopt);

    // control.exe has not been created yet: the path is only put together here, and whether the
    // program exists shows when it is opened.
    EXPECT_EQ(soundPanelProgram(), system + "/control.exe");
    recorder(system + "/control.exe");
    recorder(decoys + "/control.exe");
    recorder(decoys + "/DeviceSelector.exe");
    EXPECT_EQ(platform::openProgram(soundPanelProgram(), {std::string(soundPanelArgument)}), std::nullopt);
    // The first line is the path the script was started by, which shows that the copy in the
    // system folder ran and not the one from PATH; the second is the argument, passed whole with
    // its commas.
    EXPECT_EQ(recorded("control.exe"), system + "/control.exe\nmmsys.cpl,,0\n");
    // Uses the path directly, because InstallPath now holds the relative value and the lookup
    // would find nothing.
    EXPECT_EQ(platform::openProgram(install + "/DeviceSelector.exe", {}), std::nullopt);
    EXPECT_EQ(recorded("DeviceSelector.exe"), install + "/DeviceSelector.exe\n");
    // A missing program must be reported by the call itself, with the path and the system's error,
    // so that the text below can tell the user both.
    const auto failed = platform::openProgram(install + "/missing.exe", {});
    ASSERT_TRUE(failed);
    EXPECT_EQ(notStartedText("Device Selector를", *failed),
              "Device Selector를 열지 못했습니다.\n" + install + "/missing.exe: " + platform::errorText(ENOENT));
    const ScopedEnv noSystem("QUILLMERE_SYSTEM_FOLDER", "");
    EXPECT_EQ(soundPanelProgram(), "");
}
#endif

}  // namespace
}  // namespace quillmere
