/*
 * Decides and changes whether the running copy starts at sign-in, using two registry values of one
 * name: a command line and a byte string that can veto it. Reading passes both to the overload
 * that works on plain values. Writing first makes the command line name this copy, then stores the
 * choice as bytes, so turning it off leaves the command line in place.
 */
#include "sign_in.h"

#include "mode_flags.h"
#include "platform.h"
#include "text.h"

namespace quillmere {

namespace {

constexpr std::uint8_t approvedEnabled = 0x02;
constexpr std::uint8_t approvedDisabled = 0x03;
// 100 ns ticks from 1601-01-01 to 1970-01-01.
constexpr std::int64_t ticksTo1970 = 116'444'736'000'000'000;

void appendLittleEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

std::string signInCommand(std::string_view copy) { return modeCommand(copy, backgroundFlag); }

// Quotes only switch blank handling and are dropped: "C:\A B\x.exe" -background gives C:\A
// B\x.exe. A leading blank gives an empty result.
std::string commandProgram(std::string_view command) {
    std::string program;
    bool quoted = false;
    for (char c : command) {
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            break;
        } else {
            program.push_back(c);
        }
    }
    return program;
}

std::string approvalBytes(bool enabled, std::int64_t unixNanos) {
    std::string bytes;
    appendLittleEndian(bytes, enabled ? approvedEnabled : approvedDisabled, 4);
    // Dividing by 100 turns nanoseconds into ticks before the epoch shift, so time 0 is stored as
    // 116444736000000000.
    appendLittleEndian(bytes, static_cast<std::uint64_t>(unixNanos / 100 + ticksTo1970), 8);
    return bytes;
}

bool approvalDisabled(std::string_view bytes) {
    return !bytes.empty() && (static_cast<std::uint8_t>(bytes[0]) & 1) != 0;
}

bool startsAtSignIn(const std::optional<std::string>& run, const std::optional<std::string>& approval,
                    std::string_view self) {
    if (!run || !equalFold(commandProgram(*run), self)) return false;
    // A missing approval value counts as enabled.
    return !approval || !approvalDisabled(*approval);
}

bool startsAtSignIn() {
    using platform::SignInKey;
    auto self = platform::executablePath();
    if (self.failed()) return false;
    return startsAtSignIn(platform::readSignInValue(SignInKey::run, signInValueName),
                          platform::readSignInValue(SignInKey::approved, signInValueName), *self);
}

Error setStartAtSignIn(bool on) {
    using platform::SignInKey;
    auto self = platform::executablePath();
    if (self.failed()) return self.error();
    const auto run = platform::readSignInValue(SignInKey::run, signInValueName);
    if (!run || !equalFold(commandProgram(*run), *self)) {
        // A failure here returns before the approval value is touched, so the earlier choice
        // stands.
        if (Error err = platform::writeSignInValue(SignInKey::run, signInValueName, signInCommand(*self)))
            return err;
    }
    return platform::writeSignInValue(SignInKey::approved, signInValueName,
                                      approvalBytes(on, platform::unixNanos()));
}

}  // namespace quillmere
