#include "sound_check.h"
#include "sound_texts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "build_config.h"
#include "test_support.h"

namespace quillmere {
namespace {

using namespace testing;
using platform::OutputDevice;

TEST(OtherPreamp, InaudibleWhenTheHighestGainComesToZero) {
    for (const auto& [db, inaudible] : std::initializer_list<std::pair<double, bool>>{
             {0, false}, {-5.9, false}, {-5.97, false}, {-5.971, true}, {-6, true}, {-6.0206, true}, {-12, true}}) {
        EXPECT_EQ(boostInaudible({db, false, {}}), inaudible) << db;
    }
}

const OutputDevice speakers{"{speakers}", "스피커 (Realtek(R) Audio)", true, true};
const OutputDevice hdmi{"{hdmi}", "HDMI (NVIDIA High Definition Audio)", false, true};
const OutputDevice headset{"{headset}", "헤드셋 (USB Audio)", true, false};

TEST(SoundCheck, DefaultFirstThenByNameAndTheHealthAnswer) {
    const SoundCheck check = makeSoundCheck({speakers, headset, hdmi}, "{headset}", {-6, false, {}});
    EXPECT_EQ(jsonText(healthAnswer(check)),
              "{\"app\":\"" QUILLMERE_VERSION "\",\"devices\":["
              "{\"apo\":true,\"default\":true,\"effects\":false,\"name\":\"헤드셋 (USB Audio)\"},"
              "{\"apo\":false,\"default\":false,\"effects\":true,\"name\":\"HDMI (NVIDIA High Definition Audio)\"},"
              "{\"apo\":true,\"default\":false,\"effects\":true,\"name\":\"스피커 (Realtek(R) Audio)\"}],"
              "\"preamp\":-6,\"preampPartial\":false}\n");
    // A default that is not among the active devices is no default.
    const SoundCheck gone = makeSoundCheck({speakers, hdmi}, "{unplugged}", {-6.02, true, {}});
    EXPECT_FALSE(gone.defaultId);
    EXPECT_EQ(jsonText(healthAnswer(gone)),
              "{\"app\":\"" QUILLMERE_VERSION "\",\"devices\":["
              "{\"apo\":false,\"default\":false,\"effects\":true,\"name\":\"HDMI (NVIDIA High Definition Audio)\"},"
              "{\"apo\":true,\"default\":false,\"effects\":true,\"name\":\"스피커 (Realtek(R) Audio)\"}],"
              "\"preamp\":-6.02,\"preampPartial\":true}\n");
    EXPECT_EQ(jsonText(healthAnswer(makeSoundCheck({}, std::nullopt, {}))),
              "{\"app\":\"" QUILLMERE_VERSION "\",\"devices\":[],\"preamp\":0,\"preampPartial\":false}\n");
    // Devices that could not be read are said to be unknown, not none.
    const SoundCheck unknown = makeSoundCheck(Error("read /audio: Permission denied"), "{speakers}", {-6, false, {}});
    EXPECT_EQ(jsonText(healthAnswer(unknown)),
              "{\"app\":\"" QUILLMERE_VERSION "\",\"devices\":[],\"devicesUnknown\":true,\"preamp\":-6,\"preampPartial\":false}\n");
    EXPECT_FALSE(unknown.defaultId);
}

const PreampLine shippedLine{"config.txt", "Preamp: -6 dB", -6};

TEST(SoundCheck, WarningsSayWhatKeepsTheBoostFromBeingHeard) {
    const OutputDevice bare{"{bare}", "스피커 (USB)", false, false};
    const struct {
        const char* what;
        std::vector<OutputDevice> devices;
        std::optional<std::string> defaultId;
        OtherPreamp preamp;
        const char* tooltip;  // "" when there is nothing to say
        const char* balloon;
    } cases[] = {
        {"the default carries it", {speakers, hdmi}, "{speakers}", {-3, false, {}}, "", ""},
        {"no devices known", {}, std::nullopt, {}, "", ""},
        {"no default, one device carries it", {hdmi, speakers}, std::nullopt, {}, "", ""},
        {"the default lacks Equalizer APO",
         {speakers, hdmi},
         "{hdmi}",
         {},
         "부스트가 들리지 않음: 기본 장치에 Equalizer APO 없음",
         "‘HDMI (NVIDIA High Definition Audio)’에 Equalizer APO가 없습니다. Equalizer APO의 Device Selector에서 "
         "장치를 선택하고 PC를 다시 시작하세요."},
        {"the default has enhancements off",
         {speakers, headset},
         "{headset}",
         {},
         "부스트가 들리지 않음: 기본 장치의 오디오 향상 꺼짐",
         "‘헤드셋 (USB Audio)’의 오디오 향상이 꺼져 있습니다. 소리 설정의 장치 속성에서 켜세요."},
        {"no default and no device carries it",
         {hdmi, bare},
         std::nullopt,
         {},
         "부스트가 들리지 않음: 출력 장치에 Equalizer APO 없음, 출력 장치의 오디오 향상 꺼짐",
         "출력 장치 2개에 Equalizer APO가 없습니다. Equalizer APO의 Device Selector에서 장치를 선택하고 PC를 다시 "
         "시작하세요.\n‘스피커 (USB)’의 오디오 향상이 꺼져 있습니다. 소리 설정의 장치 속성에서 켜세요."},
        {"the shipped Preamp line",
         {speakers},
         "{speakers}",
         {-6, false, {shippedLine}},
         "부스트가 들리지 않음: 다른 Preamp -6 dB",
         "config.txt의 ‘Preamp: -6 dB’ 줄이 부스트를 상쇄합니다. 이 줄의 값을 올리거나 지우세요."},
        {"Preamp lines in two files, the lowest named",
         {},
         std::nullopt,
         {-8.5, true, {{"config.txt", "Preamp: -2 dB", -2}, {"eq/room.txt", "Preamp: -6.5 dB", -6.5}}},
         "부스트가 들리지 않음: 다른 Preamp -8.5 dB",
         "eq/room.txt의 ‘Preamp: -6.5 dB’ 줄이 부스트를 상쇄합니다. 이 줄의 값을 올리거나 지우세요."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto warning = soundWarning(makeSoundCheck(c.devices, c.defaultId, c.preamp));
        EXPECT_EQ(warning.has_value(), *c.tooltip != 0);
        if (!warning) continue;
        EXPECT_EQ(warning->tooltipLine, c.tooltip);
        EXPECT_EQ(warning->balloonTitle, "부스트가 들리지 않습니다");
        EXPECT_EQ(warning->balloonText, c.balloon);
    }
}

TEST(SoundCheck, BalloonOncePerStartAndOncePerChange) {
    SoundWarningBalloon balloon;
    const SoundCheck fine = makeSoundCheck({speakers}, "{speakers}", {});
    const SoundCheck noApo = makeSoundCheck({speakers, hdmi}, "{hdmi}", {});
    const SoundCheck both = makeSoundCheck({speakers, hdmi}, "{hdmi}", {-6, false, {shippedLine}});
    const struct {
        const SoundCheck* check;
        bool shown;
    } steps[] = {{&noApo, true}, {&noApo, false}, {&both, true}, {&both, false},
                 {&fine, false}, {&noApo, true},  {&noApo, false}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto shown = balloon.next(*steps[i].check);
        EXPECT_EQ(shown.has_value(), steps[i].shown) << "step " << i;
        if (shown) {
            EXPECT_EQ(shown->balloonText, soundWarning(*steps[i].check)->balloonText);
        }
    }
}

TEST(SoundCheck, ReportListsEveryDeviceThePreampAndTheTotal) {
    EXPECT_EQ(soundReport(makeSoundCheck({hdmi, speakers, headset}, "{speakers}", {-6, false, {shippedLine}}), 200),
              "퀼미어 PC 연결 " QUILLMERE_VERSION "\n\n"
              "출력 장치:\n"
              "• 스피커 (Realtek(R) Audio) (기본): 부스트 적용됨\n"
              "• HDMI (NVIDIA High Definition Audio): Equalizer APO 없음\n"
              "• 헤드셋 (USB Audio): 오디오 향상 꺼짐\n"
              "\n다른 Preamp: -6 dB\n"
              "• config.txt: Preamp: -6 dB\n"
              "부스트 200 % → 실제 +0.0 dB\n\n"
              "config.txt의 ‘Preamp: -6 dB’ 줄이 부스트를 상쇄합니다. 이 줄의 값을 올리거나 지우세요.");
    EXPECT_EQ(soundReport(makeSoundCheck({hdmi}, std::nullopt, {-1.5, true, {}}), 150),
              "퀼미어 PC 연결 " QUILLMERE_VERSION "\n\n"
              "출력 장치:\n"
              "• HDMI (NVIDIA High Definition Audio): Equalizer APO 없음\n"
              "기본 장치: 알 수 없음\n"
              "\n다른 Preamp: -1.5 dB (일부만 셈: 조건이 붙은 줄 뒤와 읽지 못한 파일은 빠짐)\n"
              "부스트 150 % → 실제 +2.0 dB\n\n"
              "‘HDMI (NVIDIA High Definition Audio)’에 Equalizer APO가 없습니다. Equalizer APO의 Device Selector에서 "
              "장치를 선택하고 PC를 다시 시작하세요.");
    EXPECT_EQ(soundReport(makeSoundCheck({}, std::nullopt, {-12, false, {{"eq.txt", "Preamp: -12 dB", -12}}}), 100),
              "퀼미어 PC 연결 " QUILLMERE_VERSION "\n\n"
              "출력 장치:\n• 찾지 못했습니다\n\n다른 Preamp: -12 dB\n• eq.txt: Preamp: -12 dB\n"
              "부스트 100 % → 실제 -12.0 dB\n\n"
              "eq.txt의 ‘Preamp: -12 dB’ 줄이 부스트를 상쇄합니다. 이 줄의 값을 올리거나 지우세요.");
    EXPECT_EQ(soundReport(makeSoundCheck(Error("MMDevices: Access is denied."), std::nullopt, {}), 100),
              "퀼미어 PC 연결 " QUILLMERE_VERSION "\n\n출력 장치:\n• 읽지 못했습니다\n\n다른 Preamp: 0 dB\n부스트 100 % → 실제 +0.0 dB");
}

}  // namespace
}  // namespace quillmere
