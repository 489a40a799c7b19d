#include <gtest/gtest.h>

#include "platform.h"
#include "session.h"
#include "sign_in.h"
#include "test_support.h"

namespace quillmere {
namespace {

using namespace testing;
using platform::SignInKey;

TEST(SignInCommand, QuotedPathAndBackgroundAndTheProgramReadBack) {
    const std::string copy = R"(C:\Users\a b\AppData\Local\QuillmerePC\Quillmere-PC-Connect.exe)";
    EXPECT_EQ(signInCommand(copy), "\"" + copy + "\" -background");
    static const struct {
        const char* command;
        const char* program;
    } cases[] = {
        {R"("C:\a b\x.exe" -background)", R"(C:\a b\x.exe)"},
        {R"("C:\a b\x.exe")", R"(C:\a b\x.exe)"},
        {R"(C:\ab\x.exe -background)", R"(C:\ab\x.exe)"},
        {"C:\\ab\\x.exe\t-background", R"(C:\ab\x.exe)"},
        {R"(C:\a b\x.exe)", R"(C:\a)"},  // unquoted: the program ends at the first blank
        {R"("C:\a b"\x.exe -y)", R"(C:\a b\x.exe)"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(commandProgram(c.command), c.program) << c.command;
    EXPECT_EQ(commandProgram(signInCommand(copy)), copy);
}

TEST(Approval, TaskManagersBytesAndWhatSaysDisabled) {
    // A time in 2026 with nanoseconds that a FILETIME drops: status, then ticks since 1601 LE.
    const std::int64_t nanos = 1'797'519'600'000'000'123;
    const std::uint64_t ticks = 1'797'519'600'000'000'123 / 100 + 116'444'736'000'000'000;
    std::string time;
    for (int i = 0; i < 8; ++i) time.push_back(static_cast<char>((ticks >> (8 * i)) & 0xFF));
    EXPECT_EQ(approvalBytes(true, nanos), std::string("\x02\0\0\0", 4) + time);
    EXPECT_EQ(approvalBytes(false, nanos), std::string("\x03\0\0\0", 4) + time);
    EXPECT_EQ(approvalBytes(true, 0).substr(4), std::string("\x00\x80\x3e\xd5\xde\xb1\x9d\x01", 8));  // 1970 as FILETIME

    static const struct {
        const char* name;
        std::string bytes;
        bool disabled;
    } cases[] = {
        {"enabled", approvalBytes(true, nanos), false},
        {"disabled", approvalBytes(false, nanos), true},
        {"disabled by an older Windows", std::string("\x01\0\0\0", 4) + time, true},
        {"odd status in its first byte", std::string("\x07\x00\x00\x00", 4), true},
        {"even first byte", std::string("\x06\x01\x00\x00", 4), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(approvalDisabled(c.bytes), c.disabled) << c.name;
}

TEST(StartsAtSignIn, RunNamesThisCopyAndStartupApprovedDoesNotSayDisabled) {
    const std::string self = R"(C:\Users\a\AppData\Local\QuillmerePC\Quillmere-PC-Connect.exe)";
    const std::string on = approvalBytes(true, 0), off = approvalBytes(false, 0);
    using Value = std::optional<std::string>;
    static const struct {
        const char* name;
        Value run;
        Value approval;
        bool starts;
    } cases[] = {
        {"this copy, no choice made", signInCommand(self), std::nullopt, true},
        {"this copy, enabled", signInCommand(self), on, true},
        {"this copy, disabled", signInCommand(self), off, false},
        {"other letter case", signInCommand(R"(c:\users\A\appdata\local\quillmerepc\QUILLMERE-PC-CONNECT.EXE)"),
         std::nullopt, true},
        {"unquoted", self + " -background", std::nullopt, true},
        {"another copy", signInCommand(R"(D:\Zip\Quillmere-PC-Connect.exe)"), on, false},
        {"no Run value", std::nullopt, on, false},
        {"empty Run value", "", std::nullopt, false},
    };
    for (const auto& c : cases) EXPECT_EQ(startsAtSignIn(c.run, c.approval, self), c.starts) << c.name;
}

// The menu item against the user's real values (the registry under Wine, the stand-in's files
// natively): its check mark, and what a pick writes.
class SignInValues : public ::testing::Test {
protected:
    void SetUp() override {
        clear();
        self = platform::executablePath().value();
    }
    void TearDown() override { clear(); }
    static void clear() {
        (void)platform::deleteSignInValue(SignInKey::run, signInValueName);
        (void)platform::deleteSignInValue(SignInKey::approved, signInValueName);
    }
    static std::optional<bool> checkMark() {
        for (std::size_t i = 0; i < trayMenu.size(); ++i)
            if (trayMenu[i].command == TrayCommand::startAtSignIn) return trayItemChecked(i);
        return std::nullopt;
    }

    ConfigFolder folder;
    const SignInValuesTurn turn;
    ScopedEnv keys{"QUILLMERE_SIGN_IN_FOLDER", folder.path()};
    std::string self;
};

TEST_F(SignInValues, CheckMarkFollowsTheValuesAndAPickWritesThem) {
    // Only that item is checkable.
    for (std::size_t i = 0; i < trayMenu.size(); ++i)
        EXPECT_EQ(trayItemChecked(i).has_value(), trayMenu[i].command == TrayCommand::startAtSignIn) << i;
    EXPECT_EQ(checkMark(), false);  // no Run value

    ASSERT_FALSE(platform::writeSignInValue(SignInKey::run, signInValueName, signInCommand(self)));
    EXPECT_EQ(checkMark(), true);
    ASSERT_FALSE(platform::writeSignInValue(SignInKey::approved, signInValueName, approvalBytes(false, 0)));
    EXPECT_EQ(checkMark(), false);
    ASSERT_FALSE(platform::writeSignInValue(SignInKey::approved, signInValueName, approvalBytes(true, 0)));
    EXPECT_EQ(checkMark(), true);

    // Off: 03 and the time, the Run value left as it was.
    const std::int64_t before = platform::unixNanos();
    ASSERT_FALSE(setStartAtSignIn(false));
    const std::int64_t after = platform::unixNanos();
    const std::string written = platform::readSignInValue(SignInKey::approved, signInValueName).value();
    ASSERT_EQ(written.size(), 12u);
    EXPECT_EQ(written.substr(0, 4), std::string("\x03\0\0\0", 4));
    const std::string earliest = approvalBytes(false, before - 100), latest = approvalBytes(false, after + 100);
    const auto ticks = [](const std::string& bytes) {
        std::uint64_t t = 0;
        for (int i = 7; i >= 0; --i) t = (t << 8) | static_cast<std::uint8_t>(bytes[4 + i]);
        return t;
    };
    EXPECT_GE(ticks(written), ticks(earliest));
    EXPECT_LE(ticks(written), ticks(latest));
    EXPECT_EQ(checkMark(), false);

    // On, with the Run value naming another copy: it names this one first.
    ASSERT_FALSE(platform::writeSignInValue(SignInKey::run, signInValueName, signInCommand(R"(D:\Zip\x.exe)")));
    ASSERT_FALSE(setStartAtSignIn(true));
    EXPECT_EQ(platform::readSignInValue(SignInKey::run, signInValueName), signInCommand(self));
    EXPECT_EQ(platform::readSignInValue(SignInKey::approved, signInValueName)->substr(0, 4),
              std::string("\x02\0\0\0", 4));
    EXPECT_EQ(checkMark(), true);

    // Off with no Run value at all: written, then marked disabled.
    clear();
    ASSERT_FALSE(setStartAtSignIn(false));
    EXPECT_EQ(platform::readSignInValue(SignInKey::run, signInValueName), signInCommand(self));
    EXPECT_EQ(checkMark(), false);

    // The pick itself turns it the other way, on the service's task.
    ConfigFolder config;
    auto b = testBridge(config.path());
    PairingNotice notice(testCode, [](std::string_view, std::string_view) {});
    TrayView view([](std::string_view) {}, [](std::string_view, std::string_view) {},
                  [](std::string_view, std::string_view) {});
    runAwaitable(runTrayCommand(*b, TrayCommand::startAtSignIn, notice, view));
    EXPECT_EQ(checkMark(), true);
    runAwaitable(runTrayCommand(*b, TrayCommand::startAtSignIn, notice, view));
    EXPECT_EQ(checkMark(), false);

    EXPECT_TRUE(platform::deleteSignInValue(SignInKey::run, signInValueName).value());
    EXPECT_TRUE(platform::deleteSignInValue(SignInKey::approved, signInValueName).value());
    EXPECT_FALSE(platform::deleteSignInValue(SignInKey::run, signInValueName).value());
    EXPECT_EQ(platform::readSignInValue(SignInKey::approved, signInValueName), std::nullopt);
}

}  // namespace
}  // namespace quillmere
