/*
 * Turns a SoundCheck into Korean text for the user. soundWarning collects the causes, our own
 * files first, then devices, then the Preamp, and builds the tooltip and the balloon from them
 * side by side. soundReport lists the whole check and ends with the same balloon text, while
 * SoundWarningBalloon compares that text with the last one to decide whether to show it again.
 */
#include "sound_texts.h"

#include <charconv>
#include <cmath>

#include "build_config.h"
#include "gain_file.h"
#include "json.h"

namespace quillmere {

namespace {

using platform::OutputDevice;

// The level text of the report: one decimal, the sign always shown, never "-0.0".
std::string levelText(double db) {
    // Rounding comes before the sign is chosen: -0.04 rounds to zero and gives "+0.0", while -0.06
    // gives "-0.1".
    const double rounded = std::round(db * 10) / 10;
    char buf[32];
    auto end = std::to_chars(buf, buf + sizeof buf, std::abs(rounded), std::chars_format::fixed, 1).ptr;
    return (rounded < 0 ? "-" : "+") + std::string(buf, end);
}

std::string quoted(std::string_view name) { return "‘" + std::string(name) + "’"; }

}  // namespace

// Only the first fault in this order is returned, so a later one shows up once the earlier one is
// mended.
std::optional<WarningPart> ownFilesWarning(const OwnFiles& own) {
    constexpr std::string_view fix = " 이 알림이나 아이콘 메뉴의 ‘소리 고치기’를 누르면 ";
    if (!own.hooked)
        return WarningPart{"Equalizer APO 설정에서 연결 빠짐",
                           "Equalizer APO 설정(config.txt)에서 퀼미어 연결이 빠졌습니다." + std::string(fix) +
                               "다시 연결합니다."};
    if (!own.gainFile)
        return WarningPart{"부스트 파일 없음", "부스트 파일(" + std::string(gainFileName) + ")이 없습니다." +
                                                  std::string(fix) + "다시 만듭니다."};
    if (own.gainWriteFailed)
        return WarningPart{"부스트를 쓰지 못함", "부스트를 " + std::string(gainFileName) + "에 쓰지 못했습니다." +
                                                    std::string(fix) + "권한을 다시 설정합니다."};
    return std::nullopt;
}

std::optional<SoundWarning> soundWarning(const SoundCheck& check) {
    const std::vector<const OutputDevice*> playing = playingDevices(check);
    // Collects the playing devices whose given flag is false. A device that lacks both Equalizer
    // APO and effects lands in both lists and so yields two causes.
    const auto missing = [&](bool OutputDevice::*part) {
        std::vector<const OutputDevice*> found;
        for (const OutputDevice* d : playing)
            if (!(d->*part)) found.push_back(d);
        return found;
    };
    const auto withoutApo = missing(&OutputDevice::apo);
    const auto effectsOff = missing(&OutputDevice::effects);
    const bool inaudible = boostInaudible(check.preamp);
    const std::optional<WarningPart> own = ownFilesWarning(check.own);
    if (!own && withoutApo.empty() && effectsOff.empty() && !inaudible) return std::nullopt;

    const std::string where = check.defaultId ? "기본 장치" : "출력 장치";
    // One device is named in quotes; several are only counted, as in "출력 장치 2개". Call it with a
    // list that is not empty.
    const auto deviceName = [&](const std::vector<const OutputDevice*>& devices) {
        return devices.size() == 1 ? quoted(devices.front()->name) : "출력 장치 " + std::to_string(devices.size()) + "개";
    };
    std::vector<std::string> causes;
    SoundWarning warning;
    warning.balloonTitle = "부스트가 들리지 않습니다";
    // Keeps the two texts in step: each cause gets one advice line in the balloon, with line
    // breaks only between them.
    const auto add = [&](std::string cause, std::string advice) {
        causes.push_back(std::move(cause));
        if (!warning.balloonText.empty()) warning.balloonText += "\n";
        warning.balloonText += advice;
    };
    if (own) add(own->cause, own->advice);
    if (!withoutApo.empty())
        add(where + "에 Equalizer APO 없음",
            deviceName(withoutApo) + "에 Equalizer APO가 없습니다. Equalizer APO의 Device Selector에서 "
                                     "장치를 선택하고 PC를 다시 시작하세요.");
    if (!effectsOff.empty())
        add(where + "의 오디오 향상 꺼짐",
            deviceName(effectsOff) + "의 오디오 향상이 꺼져 있습니다. 소리 설정의 장치 속성에서 켜세요.");
    if (inaudible) {
        // The sum can be low enough without a recorded line, and then the text falls back to
        // naming config.txt. With several lines, only the lowest is named, though the sum of them
        // all is shown.
        const PreampLine* line = lowestLine(check.preamp);
        add("다른 Preamp " + decimalText(check.preamp.db) + " dB",
            (line ? line->file + "의 " + quoted(line->text) : std::string("config.txt의 Preamp")) +
                " 줄이 부스트를 상쇄합니다. 이 줄의 값을 올리거나 지우세요.");
    }
    warning.tooltipLine = "부스트가 들리지 않음: ";
    for (std::size_t i = 0; i < causes.size(); ++i) warning.tooltipLine += (i ? ", " : "") + causes[i];
    return warning;
}

std::string soundReport(const SoundCheck& check, std::int64_t gain) {
    std::string text = QUILLMERE_DISPLAY_NAME " " QUILLMERE_VERSION "\n\n출력 장치:\n";
    if (check.devicesUnknown)
        text += "• 읽지 못했습니다\n";
    else if (check.devices.empty())
        text += "• 찾지 못했습니다\n";
    for (const OutputDevice& d : check.devices) {
        // Without a known default no id equals the empty optional, so no device is marked; the
        // line after the list then says the default is unknown.
        text += "• " + d.name + (d.id == check.defaultId ? " (기본)" : "") + ": ";
        if (d.apo && d.effects)
            text += "부스트 적용됨";
        else if (!d.apo)
            text += d.effects ? "Equalizer APO 없음" : "Equalizer APO 없음, 오디오 향상 꺼짐";
        else
            text += "오디오 향상 꺼짐";
        text += "\n";
    }
    if (!check.devices.empty() && !check.defaultId) text += "기본 장치: 알 수 없음\n";
    text += "\n다른 Preamp: " + decimalText(check.preamp.db) + " dB";
    if (check.preamp.partial) text += " (일부만 셈: 조건이 붙은 줄 뒤와 읽지 못한 파일은 빠짐)";
    text += "\n";
    for (const PreampLine& line : check.preamp.lines) text += "• " + line.file + ": " + line.text + "\n";
    // The real level is the gain in decibels plus the other Preamp: 6.0206 dB with -6 dB leaves
    // 0.0206, shown as "+0.0".
    text += "부스트 " + std::to_string(gain) + " % → 실제 " + levelText(gainDecibels(gain) + check.preamp.db) + " dB";
    if (const auto warning = soundWarning(check)) text += "\n\n" + warning->balloonText;
    return text;
}

std::optional<SoundWarning> SoundWarningBalloon::next(const SoundCheck& check) {
    auto warning = soundWarning(check);
    // An empty text stands for no warning, which is unambiguous because every warning carries some
    // advice. A first check without a warning therefore shows nothing. When a warning ends, the
    // empty text is remembered, so the same trouble coming back is told again. A change in the
    // tooltip alone brings no new balloon.
    const std::string now = warning ? warning->balloonText : "";
    if (now == last_) return std::nullopt;
    last_ = now;
    return warning;
}

}  // namespace quillmere
