// What the program tells the user of a sound check: the icon's warning (its tooltip line and
// balloon) and the "소리 점검" notice. The texts only; the check itself is in sound_check.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sound_check.h"

namespace quillmere {

// One cause of the icon's warning: its words in the tooltip's second line and its advice in the
// balloon.
struct WarningPart {
    std::string cause;
    std::string advice;
};

// What our own files tell, if anything: a lost hook, else a missing gain file, else a gain that
// could not be written (a lost hook fails every write too, so it alone is told). Setup mends all
// three ("소리 고치기", repair.h).
std::optional<WarningPart> ownFilesWarning(const OwnFiles& own);

// What keeps the boost from being heard, when something does: one line for the icon's tooltip
// and a balloon that says what to do. Our own files come first.
struct SoundWarning {
    std::string tooltipLine;
    std::string balloonTitle;
    std::string balloonText;
};
std::optional<SoundWarning> soundWarning(const SoundCheck& check);

// The "소리 점검" notice: the program and its version, every device, the default, the other Preamp
// and what `gain` comes to.
inline constexpr std::string_view soundReportTitle = "소리 점검";
std::string soundReport(const SoundCheck& check, std::int64_t gain);

// Tells of the warning once per start and once per change: `next` gives the balloon to show
// for this check, if any.
class SoundWarningBalloon {
public:
    std::optional<SoundWarning> next(const SoundCheck& check);

private:
    std::string last_;
};

}  // namespace quillmere
