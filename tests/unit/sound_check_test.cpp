#include "sound_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "build_config.h"
#include "test_support.h"

namespace quillmere {
namespace {

using namespace testing;
using platform::OutputDevice;

// Equalizer APO's config.txt as its installer writes it, with our hook block appended.
const std::string shippedConfig =
    "Preamp: -6 dB\r\n"
    "Include: example.txt\r\n"
    "GraphicEQ: 25 0; 40 0; 63 0; 100 0; 160 0; 250 0; 400 0; 630 0; 1000 0; 1600 0; 2500 0; 4000 0; "
    "6300 0; 10000 0; 16000 0\r\n"
    "\r\n# Quillmere PC bridge BEGIN\r\nStage: post-mix\r\nDevice: all\r\nChannel: all\r\n"
    "Include: quillmere-web-gain.txt\r\n# Quillmere PC bridge END\r\n";
const std::string shippedExample =
    "# This is an example of a configuration file with filters and a preamp-free setting\r\n"
    "Filter: ON PK Fc 50 Hz Gain -10 dB Q 2.50\r\n"
    "Filter: ON PK Fc 100 Hz Gain 5 dB Q 3.00\r\n";

struct File {
    std::string name, text;
};

struct SumCase {
    const char* what;
    std::vector<File> files;  // config.txt first
    double db;
    bool partial;
    std::vector<std::string> counted;  // "<file>|<line>" of the lines that counted
};

std::vector<File> chain(int length) {
    // config.txt includes f1.txt, which includes f2.txt, ... each with Preamp: -1 dB.
    std::vector<File> files{{"config.txt", "Include: f1.txt\n"}};
    for (int i = 1; i <= length; ++i) {
        std::string text = "Preamp: -1 dB\n";
        if (i < length) text += "Include: f" + std::to_string(i + 1) + ".txt\n";
        files.push_back({"f" + std::to_string(i) + ".txt", text});
    }
    return files;
}

TEST(OtherPreamp, SumsWhatAppliesEverywhere) {
    const SumCase cases[] = {
        {"shipped config.txt and example.txt",
         {{"config.txt", shippedConfig}, {"example.txt", shippedExample}, {"quillmere-web-gain.txt", gainFileText(200)}},
         -6, false, {"config.txt|Preamp: -6 dB"}},
        {"shipped config.txt without example.txt", {{"config.txt", shippedConfig}}, -6, true, {"config.txt|Preamp: -6 dB"}},
        {"nested includes, relative to the including file",
         {{"config.txt", "\xEF\xBB\xBFInclude: a.txt\nPreamp: -1 dB\n"},
          {"a.txt", "  preamp:-2.5dB\r\nInclude: sub\\b.txt\r\n"},
          {"sub/b.txt", "PREAMP: +0.5 DB\nInclude: c.txt\n"},
          {"sub/c.txt", "Preamp: -1\n"},
          {"c.txt", "Preamp: -20 dB\n"}},
         -4, false,
         {"a.txt|preamp:-2.5dB", "sub/b.txt|PREAMP: +0.5 DB", "sub/c.txt|Preamp: -1", "config.txt|Preamp: -1 dB"}},
        {"comments and other commands",
         {{"config.txt", "# Preamp: -20 dB\nFilter: ON PK Fc 50 Hz Gain -10 dB Q 2\nPreamp -3 dB\nCopy: L=R\n"
                         "Device: all\nChannel: ALL\nStage: pre-mix post-mix\nPreamp: -2 dB\n"}},
         -2, false, {"config.txt|Preamp: -2 dB"}},
        {"a loop of includes",
         {{"config.txt", "Include: a.txt\nPreamp: -1 dB\n"},
          {"a.txt", "Preamp: -3 dB\nInclude: b.txt\n"},
          {"b.txt", "Include: A.TXT\nInclude: config.txt\nPreamp: -0.25 dB\n"}},
         -4.25, true, {"a.txt|Preamp: -3 dB", "b.txt|Preamp: -0.25 dB", "config.txt|Preamp: -1 dB"}},
        {"a device line narrows",
         {{"config.txt", "Preamp: -2 dB\nDevice: Speakers Realtek\nPreamp: -10 dB\nDevice: all\nPreamp: -3 dB\n"}},
         -2, true, {"config.txt|Preamp: -2 dB"}},
        {"a channel line in an include ends the outer file too",
         {{"config.txt", "Preamp: -1 dB\nInclude: a.txt\nPreamp: -5 dB\n"}, {"a.txt", "Channel: L R\nPreamp: -1 dB\n"}},
         -1, true, {"config.txt|Preamp: -1 dB"}},
        {"capture alone narrows", {{"config.txt", "Stage: capture\nPreamp: -9 dB\n"}}, 0, true, {}},
        {"capture beside post-mix does not", {{"config.txt", "Stage: capture, post-mix\nPreamp: -9 dB\n"}}, -9, false,
         {"config.txt|Preamp: -9 dB"}},
        {"a condition narrows", {{"config.txt", "If: sampleRate == 48000\nPreamp: -9 dB\nEndIf:\n"}}, 0, true, {}},
        {"a missing include", {{"config.txt", "Preamp: -1 dB\nInclude: gone.txt\nPreamp: -2 dB\n"}}, -3, true,
         {"config.txt|Preamp: -1 dB", "config.txt|Preamp: -2 dB"}},
        {"absolute and outside includes are not read",
         {{"config.txt", "Include: C:\\Users\\x\\eq.txt\nInclude: /etc/eq.txt\nInclude: ../eq.txt\n"
                         "Include: sub/../../eq.txt\nPreamp: -1 dB\n"}},
         -1, true, {"config.txt|Preamp: -1 dB"}},
        {"values that are not read are not guessed",
         {{"config.txt", "Preamp: -6,5 dB\nPreamp: loud\nPreamp: -3 dBFS\nPreamp:\nPreamp: .\nPreamp: --1 dB\n"
                         "Preamp: 1e1 dB\nPreamp: 1234567890123456 dB\nPreamp: -1 dB\n"}},
         -1, true, {"config.txt|Preamp: -1 dB"}},
        {"decimals as written",
         {{"config.txt", "Preamp: -0.1 dB\nPreamp: -0.2dB\nPreamp: +.5 dB\nPreamp: 3. dB\nPreamp: -12.345678901234 dB\n"}},
         -0.1 - 0.2 + 0.5 + 3 - 12.345678901234, false, {}},
        {"eight includes deep", chain(8), -8, false, {}},
        {"nine includes deep", chain(9), -8, true, {}},
        {"our own gain file does not count, in any letter case",
         {{"config.txt", "Include: Quillmere-Web-Gain.txt\n"}, {"quillmere-web-gain.txt", gainFileText(200)}}, 0,
         false, {}},
    };
    for (const SumCase& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigFolder folder(c.files.front().text);
        for (const File& f : c.files) {
            std::filesystem::create_directories(std::filesystem::path(folder.file(f.name)).parent_path());
            folder.write(f.name, f.text);
        }
        const OtherPreamp sum = otherPreamp(folder.path());
        EXPECT_DOUBLE_EQ(sum.db, c.db);
        EXPECT_EQ(sum.partial, c.partial);
        if (!c.counted.empty() || c.db == 0) {
            std::vector<std::string> counted;
            for (const PreampLine& line : sum.lines) counted.push_back(line.file + "|" + line.text);
            EXPECT_EQ(counted, c.counted);
        }
    }
}

TEST(OtherPreamp, UnreadableConfigIsPartial) {
    ConfigFolder folder;
    folder.write("config.txt", std::string(configLimit + 1, '\n'));
    const OtherPreamp big = otherPreamp(folder.path());
    EXPECT_TRUE(big.partial);
    EXPECT_EQ(big.db, 0);
    std::filesystem::remove(folder.file("config.txt"));
    EXPECT_TRUE(otherPreamp(folder.path()).partial);
}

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
}

}  // namespace
}  // namespace quillmere
