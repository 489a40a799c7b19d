#include "sound_check.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "bridge.h"
#include "paths.h"
#include "platform.h"
#include "repair.h"
#include "text.h"

namespace quillmere {

namespace {

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool equalAscii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// "-6 dB", "-6.5dB", "+3 dB", "2": a decimal number, then "dB" or nothing. Anything else
// (another unit, a comma for the point, an expression, more than 15 digits) is not guessed at.
std::optional<double> preampValue(std::string_view args) {
    std::string_view rest = args;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    // Up to 15 digits are exact as a double, and so are the powers of ten up to 10^15: the one
    // division below is then correctly rounded, as a full decimal parser would give.
    std::int64_t digits = 0;
    int count = 0, decimals = 0;
    bool point = false;
    std::size_t end = 0;
    for (; end < rest.size(); ++end) {
        const char c = rest[end];
        if (c >= '0' && c <= '9') {
            if (++count > 15) return std::nullopt;
            digits = digits * 10 + (c - '0');
            if (point) ++decimals;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (count == 0) return std::nullopt;
    const std::string_view unit = trim(rest.substr(end));
    if (!unit.empty() && !equalAscii(unit, "dB")) return std::nullopt;
    double scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    const double value = static_cast<double>(digits) / scale;
    return negative ? -value : value;
}

// Whether a line with this command and these arguments narrows the devices, channels or stages
// that what follows applies to.
bool narrows(std::string_view command, std::string_view args) {
    if (equalAscii(command, "If")) return true;
    if (equalAscii(command, "Device") || equalAscii(command, "Channel")) return !equalAscii(args, "all");
    if (equalAscii(command, "Stage")) {
        bool any = false;
        std::size_t pos = 0;
        while (pos < args.size()) {
            const std::size_t stop = std::min(args.find_first_of(" \t,;", pos), args.size());
            const std::string_view stage = args.substr(pos, stop - pos);
            pos = stop + 1;
            if (stage.empty()) continue;
            if (!equalAscii(stage, "capture")) return false;
            any = true;
        }
        return any;
    }
    return false;
}

class PreampSum {
public:
    explicit PreampSum(const std::string& dir) : dir_(dir) {}

    OtherPreamp take(std::string_view name) {
        seen_.emplace_back(name);
        readFile(std::string(name), 0);
        return std::move(result_);
    }

private:
    // Reads one file of the config folder; false once a narrowing line has been met.
    bool readFile(const std::string& name, int depth) {
        auto text = platform::readConfigFile(dir_, cleanPath(name), configLimit);
        if (text.failed()) {
            result_.partial = true;
            return true;
        }
        std::string_view rest = *text;
        if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view line = trim(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            if (line.empty() || line.front() == '#') continue;
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string_view command = trim(line.substr(0, colon));
            const std::string_view args = trim(line.substr(colon + 1));
            if (narrows(command, args)) {
                result_.partial = true;
                return false;
            }
            if (equalAscii(command, "Preamp")) {
                if (const auto db = preampValue(args)) {
                    result_.db += *db;
                    result_.lines.push_back({name, std::string(line), *db});
                } else {
                    result_.partial = true;
                }
            } else if (equalAscii(command, "Include")) {
                if (!include(name, args, depth)) return false;
            }
        }
        return true;
    }

    bool include(const std::string& from, std::string_view target, int depth) {
        std::string name(target);
        std::replace(name.begin(), name.end(), '\\', '/');
        const bool absolute = name.starts_with('/') || (name.size() >= 2 && name[1] == ':');
        if (!absolute) {
            const std::size_t slash = from.rfind('/');
            const std::string folder = slash == std::string::npos ? "" : from.substr(0, slash);
            name = joinPath({folder, name}, '/');
        }
        // Our own file (the hook directive) never counts.
        if (equalFold(name, gainFileName)) return true;
        if (absolute || name.empty() || name == ".." || name.starts_with("../") || depth + 1 > includeDepthLimit) {
            result_.partial = true;
            return true;
        }
        // A file met again would add its lines a second time, or for ever in a loop.
        if (std::any_of(seen_.begin(), seen_.end(), [&](const std::string& s) { return equalFold(s, name); })) {
            result_.partial = true;
            return true;
        }
        seen_.push_back(name);
        return readFile(name, depth + 1);
    }

    const std::string& dir_;
    std::vector<std::string> seen_;
    OtherPreamp result_;
};

using platform::OutputDevice;

// The level text of the report: one decimal, the sign always shown, never "-0.0".
std::string levelText(double db) {
    const double rounded = std::round(db * 10) / 10;
    char buf[32];
    auto end = std::to_chars(buf, buf + sizeof buf, std::abs(rounded), std::chars_format::fixed, 1).ptr;
    return (rounded < 0 ? "-" : "+") + std::string(buf, end);
}

std::string quoted(std::string_view name) { return "‘" + std::string(name) + "’"; }

const OutputDevice* findDevice(const SoundCheck& check, const std::optional<std::string>& id) {
    if (!id) return nullptr;
    for (const OutputDevice& d : check.devices)
        if (d.id == *id) return &d;
    return nullptr;
}

}  // namespace

const PreampLine* lowestLine(const OtherPreamp& preamp) {
    const PreampLine* lowest = nullptr;
    for (const PreampLine& line : preamp.lines)
        if (!lowest || line.db < lowest->db) lowest = &line;
    return lowest;
}

OtherPreamp otherPreamp(const std::string& dir) { return PreampSum(dir).take(configFileName); }

bool boostInaudible(const OtherPreamp& preamp) { return gainDecibels(maxGain) + preamp.db < 0.05; }

SoundCheck makeSoundCheck(std::vector<OutputDevice> devices, std::optional<std::string> defaultId,
                          OtherPreamp preamp) {
    SoundCheck check{std::move(devices), std::move(defaultId), std::move(preamp), {}};
    if (!findDevice(check, check.defaultId)) check.defaultId.reset();
    std::sort(check.devices.begin(), check.devices.end(), [&](const OutputDevice& a, const OutputDevice& b) {
        const bool aDefault = a.id == check.defaultId, bDefault = b.id == check.defaultId;
        if (aDefault != bDefault) return aDefault;
        if (a.name != b.name) return a.name < b.name;
        return a.id < b.id;
    });
    return check;
}

OwnFiles findOwnFiles(const std::string& dir) {
    return {.hooked = hooked(dir), .gainFile = !platform::holdConfigFile(dir, gainFileName).failed()};
}

SoundCheck checkSound(const std::string& dir) {
    SoundCheck check = makeSoundCheck(platform::outputDevices(), platform::defaultOutputDevice(), otherPreamp(dir));
    check.own = findOwnFiles(dir);
    return check;
}

JsonObject healthAnswer(const SoundCheck& check) {
    JsonArray devices;
    for (const OutputDevice& d : check.devices)
        devices.push_back(
            {{"apo", d.apo}, {"default", d.id == check.defaultId}, {"effects", d.effects}, {"name", d.name}});
    return {{"devices", std::move(devices)},
            {"preamp", JsonDecimal{check.preamp.db}},
            {"preampPartial", check.preamp.partial}};
}

std::vector<const OutputDevice*> playingDevices(const SoundCheck& check) {
    std::vector<const OutputDevice*> playing;
    if (const OutputDevice* d = findDevice(check, check.defaultId)) {
        playing.push_back(d);
    } else {
        for (const OutputDevice& d : check.devices) playing.push_back(&d);
        if (std::any_of(playing.begin(), playing.end(), [](const OutputDevice* d) { return d->apo && d->effects; }))
            playing.clear();
    }
    return playing;
}

std::optional<SoundWarning> soundWarning(const SoundCheck& check) {
    const std::vector<const OutputDevice*> playing = playingDevices(check);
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
    const auto deviceName = [&](const std::vector<const OutputDevice*>& devices) {
        return devices.size() == 1 ? quoted(devices.front()->name) : "출력 장치 " + std::to_string(devices.size()) + "개";
    };
    std::vector<std::string> causes;
    SoundWarning warning;
    warning.balloonTitle = "부스트가 들리지 않습니다";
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
    std::string text = "출력 장치:\n";
    if (check.devices.empty()) text += "• 찾지 못했습니다\n";
    for (const OutputDevice& d : check.devices) {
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
    text += "부스트 " + std::to_string(gain) + " % → 실제 " + levelText(gainDecibels(gain) + check.preamp.db) + " dB";
    if (const auto warning = soundWarning(check)) text += "\n\n" + warning->balloonText;
    return text;
}

std::optional<SoundWarning> SoundWarningBalloon::next(const SoundCheck& check) {
    auto warning = soundWarning(check);
    const std::string now = warning ? warning->balloonText : "";
    if (now == last_) return std::nullopt;
    last_ = now;
    return warning;
}

}  // namespace quillmere
