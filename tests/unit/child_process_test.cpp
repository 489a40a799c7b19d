/*
 * Checks how a child's end and its raw output become the text of a notice and, on POSIX systems,
 * how run and startHidden treat real children. childError and exitStatusText word the outcome,
 * while childOutputText first settles the encoding and then picks the error records out of
 * PowerShell's CLIXML. The Runner tests write small scripts with .exe names into a temporary
 * folder, put it first on PATH and start them by bare name; the old PATH stays behind it because
 * the scripts need tools such as head and sleep.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "child_process.h"
#include "platform.h"
#include "test_support.h"
#include "text.h"

namespace quillmere {
namespace {

// Exit codes up to 65535 are written in decimal and larger ones in lower-case hex, so 65536
// becomes 0x10000. A default ChildOutcome counts as success and gives no error.
TEST(ChildProcess, ExitStatusTexts) {
    EXPECT_EQ(exitStatusText(1), "exit status 1");
    EXPECT_EQ(exitStatusText(65535), "exit status 65535");
    EXPECT_EQ(exitStatusText(65536), "exit status 0x10000");
    EXPECT_EQ(exitStatusText(0xC0000005u), "exit status 0xc0000005");
    platform::ChildOutcome notFound;
    notFound.kind = platform::ChildOutcome::Kind::notFound;
    EXPECT_EQ(childError("powershell.exe", notFound).text(),
              "exec: \"powershell.exe\": executable file not found in %PATH%");
    platform::ChildOutcome failed;
    failed.kind = platform::ChildOutcome::Kind::startFailed;
    failed.failure = {R"(C:\x\icacls.exe)", "Access is denied."};
    EXPECT_EQ(childError("icacls.exe", failed).text(), R"(fork/exec C:\x\icacls.exe: Access is denied.)");
    EXPECT_FALSE(childError("x", platform::ChildOutcome{}));
}

// Stands for the platform's console code page: marks each byte so that the rows show which
// bytes were decoded and which were kept.
std::string markBytes(std::string_view bytes) {
    std::string out;
    // The bytes must be unsigned: a negative char would be widened to an int and 0xBE would print
    // as FFFFFFBE.
    for (const unsigned char c : bytes) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "<%02X>", c);
        out += hex;
    }
    return out;
}

// Output that is valid UTF-8 is kept, while a single invalid byte sends all of it, ASCII included,
// through the decoder. CLIXML is looked for after that: text before the marker stays, and of the
// records only complete ones marked Error are kept, in order and with nothing put between them.
TEST(ChildOutputText, FromRawOutputToNoticeText) {
    // Windows PowerShell's error stream when it was redirected: a progress record, two error
    // records with escaped line breaks, and a warning.
    const std::string clixml =
        "#< CLIXML\r\n<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">"
        "<Obj S=\"progress\" RefId=\"0\"><TN RefId=\"0\"><T>System.Management.Automation.PSCustomObject</T>"
        "</TN><MS><I64 N=\"SourceId\">1</I64><PR N=\"Record\"><AV>Preparing modules for first use.</AV>"
        "<AI>0</AI><Nil /><PI>-1</PI><PC>-1</PC><T>Completed</T><SR>-1</SR><SD> </SD></PR></MS></Obj>"
        "<S S=\"Error\">Start-Process : 작업을 사용자가 취소했습니다._x000D__x000A_</S>"
        "<S S=\"warning\">not an error_x000D__x000A_</S>"
        "<S S=\"Error\">At line:1 char:34 &lt;&amp;&gt; &quot;x&quot; &#44032;&#xAC01;_x000D__x000A_</S>"
        "</Objs>";
    // In the escapes row, _x005F_ becomes an underscore that is not read again, so _x0041_ stays
    // as text and does not turn into A. The pair D83D DE00 joins into U+1F600, a lone D800 becomes
    // U+FFFD, and malformed escapes or unknown entities stay as written.
    static const struct {
        const char* name;
        std::string raw;
        std::string text;
    } cases[] = {
        {"empty", "", ""},
        {"ascii kept with its line break", "Access is denied.\r\n", "Access is denied.\r\n"},
        {"valid UTF-8 kept byte for byte", "액세스가 거부되었습니다.\r\n\xF0\x9F\x98\x80",
         "액세스가 거부되었습니다.\r\n\xF0\x9F\x98\x80"},
        {"a NUL is valid UTF-8", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"CP949 goes to the decoder whole", "x\xBE\xD7\xBC\xBC\xBD\xBA\r\n", markBytes("x\xBE\xD7\xBC\xBC\xBD\xBA\r\n")},
        {"one stray byte sends it all", "\xED\x95\x9C\xFF", markBytes("\xED\x95\x9C\xFF")},
        {"surrogate and overlong forms are not UTF-8", "\xED\xA0\x80 \xC0\xAF", markBytes("\xED\xA0\x80 \xC0\xAF")},
        {"CLIXML: the error records in order", clixml,
         "Start-Process : 작업을 사용자가 취소했습니다.\r\nAt line:1 char:34 <&> \"x\" 가각\r\n"},
        {"CLIXML: text before the marker stays", "output line\r\n" + clixml.substr(0, clixml.find("<S S=\"warning")),
         "output line\r\nStart-Process : 작업을 사용자가 취소했습니다.\r\n"},
        {"CLIXML without error records", "#< CLIXML\r\n<Objs Version=\"1.1.0.1\"><S S=\"verbose\">v</S></Objs>", ""},
        {"CLIXML: an unfinished record is left out",
         "#< CLIXML\r\n<Objs><S S=\"Error\">whole</S><S S=\"Error\">cut sh", "whole"},
        {"CLIXML escapes", "#< CLIXML<S S=\"Error\">_x005F_x0041_ _x0009_ _xD83D__xDE00_ _xD800_ _x00zz_ _x41_ &bogus; &#xD800;</S>",
         "_x0041_ \t \xF0\x9F\x98\x80 \xEF\xBF\xBD _x00zz_ _x41_ &bogus; \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(childOutputText(c.raw, markBytes), c.text) << c.name;

    // Decoded first, then read as CLIXML: PowerShell writes its records in the console's code page.
    const auto cp949 = [](std::string_view bytes) {
        // Knows just this one complete input. Handing the decoder only a part, or text already
        // taken out of its record, gives "unexpected" and fails the test.
        return std::string(bytes) == "#< CLIXML<S S=\"Error\">\xBE\xD7_x000A_</S>"
                   ? std::string("#< CLIXML<S S=\"Error\">액_x000A_</S>")
                   : std::string("unexpected");
    };
    EXPECT_EQ(childOutputText("#< CLIXML<S S=\"Error\">\xBE\xD7_x000A_</S>", cp949), "액\n");
}

// Whatever a child writes, the notice text is valid UTF-8 when the decoder gives UTF-8:
// escapes never yield surrogates or code points beyond U+10FFFF, and cut records never
// leave half a character. Inputs are random pieces of CLIXML and stray bytes.
TEST(ChildOutputText, AlwaysValidUtf8) {
    static const std::string_view pieces[] = {
        "_xD83D_", "_xDE00_", "_xDC00_", "_xD800_", "_x0041_", "_x00", "_x", "_", "&#x110000;", "&#55296;",
        "&#x1F600;", "&#", ";", "&amp;", "&lt", "</S>", "<S S=\"Error\">", "\xEC\x95", "\x95", "\xFF", "가", "\r\n"};
    // A fixed seed gives the same inputs on every run, so a failure can be repeated.
    std::mt19937 random(20261217);
    for (int round = 0; round < 20000; ++round) {
        // Odd rounds start inside an open error record, where the pieces are read as escapes; even
        // rounds start with no marker and test plain output.
        std::string raw = round % 2 ? "#< CLIXML<S S=\"Error\">" : "";
        for (int n = static_cast<int>(random() % 8); n > 0; --n) raw += pieces[random() % std::size(pieces)];
        // This decoder yields valid UTF-8, so an invalid result must come from the steps after
        // decoding.
        const std::string text = childOutputText(raw, replaceInvalidUtf8);
        ASSERT_TRUE(validUtf8(text)) << "raw: " << ::testing::PrintToString(raw);
    }
}

#ifndef _WIN32
// Each invalid byte gets its own U+FFFD (EF BF BD), even where several belong to one cut
// character: the two bytes E2 82 give two replacements, not one.
TEST(ChildOutputText, PosixReplacesEachInvalidByte) {
    EXPECT_EQ(childOutputText("ok \xBE\xD7 \xFF\r\n"), "ok \xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\r\n");
    EXPECT_EQ(childOutputText("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}
#endif

#ifndef _WIN32
TEST(Runner, ReadsLargeOutputWithoutStalling) {
    testing::ConfigFolder bin("");
    {
        // The inner block closes the script before it is run. Until then its text may still sit in
        // the stream's buffer, and Linux refuses to execute a file that is open for writing.
        std::ofstream script(bin.file("chatty.exe"));
        script << "#!/bin/sh\nhead -c 10485760 /dev/zero | tr '\\0' x\necho done >&2\nexit 3\n";
    }
    std::filesystem::permissions(bin.file("chatty.exe"), std::filesystem::perms::owner_all);
    RunResult result = [&] {
        // Lives only inside the lambda, so PATH is restored as soon as run returns.
        const testing::ScopedEnv path("PATH", bin.path() + ":" + platform::getEnv("PATH"));
        return run("chatty.exe", {});
    }();
    EXPECT_EQ(result.error.text(), "exit status 3");
    // 10 MiB is far more than a pipe holds, so the child would block for good if run waited for
    // its end before reading. The other 5 bytes are "done" and its line break from standard error,
    // which lands in the same output.
    EXPECT_EQ(result.output.size(), 10485760u + 5u);
    EXPECT_TRUE(result.output.ends_with("xdone\n"));
}

TEST(Runner, ATimeLimitEndsAChildThatRunsOn) {
    using namespace std::chrono_literals;
    testing::ConfigFolder bin("");
    const auto script = [&](const char* name, const char* text) {
        std::ofstream(bin.file(name)) << "#!/bin/sh\n" << text;
        std::filesystem::permissions(bin.file(name), std::filesystem::perms::owner_all);
    };
    // exec puts sleep in the shell's place, so ending the child ends the sleep too and leaves no
    // process holding the output pipe open.
    script("hang.exe", "echo begun\nexec sleep 60\n");
    // Closes its end of the output at once and runs on, so the limit must also cover the wait
    // after the last read.
    script("silent.exe", "exec >/dev/null 2>&1\nexec sleep 60\n");
    script("chatty.exe", "head -c 10485760 /dev/zero | tr '\\0' x\necho done >&2\nexit 3\n");
    const testing::ScopedEnv path("PATH", bin.path() + ":" + platform::getEnv("PATH"));
    const RunResult hung = run("hang.exe", {}, 1s);
    EXPECT_EQ(hung.error.text(), "hang.exe did not end within 1 s and was ended");
    // What the child wrote before it was ended is kept.
    EXPECT_EQ(hung.output, "begun\n");
    // The end of its output is not the end of a child.
    EXPECT_EQ(run("silent.exe", {}, 1s).error.text(), "silent.exe did not end within 1 s and was ended");
    // Within the limit, a run is what it is without one: whole output, exit status.
    const RunResult chatty = run("chatty.exe", {}, 60s);
    EXPECT_EQ(chatty.error.text(), "exit status 3");
    EXPECT_EQ(chatty.output.size(), 10485760u + 5u);
}

// Whether it is waited for as long as it takes or up to a limit, a child's end has its text.
TEST(Runner, SignalsAndFailedStartsHaveTheirTexts) {
    using namespace std::chrono_literals;
    testing::ConfigFolder bin("");
    const auto program = [&](const char* name, const char* text) {
        std::ofstream(bin.file(name)) << text;
        std::filesystem::permissions(bin.file(name), std::filesystem::perms::owner_all);
    };
    // The shell kills itself, so there is no exit status and the text names signal 9 instead.
    program("killed.exe", "#!/bin/sh\nkill -KILL $$\n");
    // Executable, but neither a script with a #! line nor a binary, so starting it fails with
    // ENOEXEC. Handing such a file to a shell instead, as execvp does, would not give the expected
    // text.
    program("garbage.exe", "\x7fnot a program\n");
    const testing::ScopedEnv path("PATH", bin.path() + ":" + platform::getEnv("PATH"));
    EXPECT_EQ(run("killed.exe", {}).error.text(), "signal: 9");
    EXPECT_EQ(run("killed.exe", {}, 60s).error.text(), "signal: 9");
    const std::string notAProgram = "fork/exec " + bin.file("garbage.exe") + ": " + platform::errorText(ENOEXEC);
    EXPECT_EQ(run("garbage.exe", {}).error.text(), notAProgram);
    EXPECT_EQ(run("garbage.exe", {}, 60s).error.text(), notAProgram);
}

TEST(Runner, StartHiddenLeavesTheChildRunningInTheGivenFolder) {
    testing::ConfigFolder bin("");
    const std::string work = bin.file("work");
    std::filesystem::create_directory(work);
    // The helper sleeps first, so the report cannot be there yet unless startHidden waited. It
    // writes under another name and then renames, so that the polling below never reads half a
    // report.
    std::ofstream(bin.file("helper.exe")) << "#!/bin/sh\nsleep 0.2\necho \"$(pwd) $*\" >\"$QUILLMERE_REPORT.tmp\"\n"
                                             "mv \"$QUILLMERE_REPORT.tmp\" \"$QUILLMERE_REPORT\"\n";
    std::filesystem::permissions(bin.file("helper.exe"), std::filesystem::perms::owner_all);
    const testing::ScopedEnv path("PATH", bin.path() + ":" + platform::getEnv("PATH"));
    const testing::ScopedEnv report("QUILLMERE_REPORT", bin.file("report"));
    const platform::ChildOutcome started = platform::startHidden("helper.exe", {"a b", "c"}, work);
    // For startHidden, exited only says that the start worked; the helper is still running.
    EXPECT_EQ(started.kind, platform::ChildOutcome::Kind::exited);
    EXPECT_FALSE(std::filesystem::exists(bin.file("report"))) << "it waited for the helper";
    std::string written;
    // Up to 200 tries of 50 ms, so a helper that never reports fails the test after about 10
    // seconds.
    for (int i = 0; i < 200 && written.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (auto read = platform::readFile(bin.file("report")); !read.failed()) written = *read;
    }
    // pwd shows that the child ran in the given folder, and $* joins its arguments with spaces.
    EXPECT_EQ(written, work + " a b c\n");
    EXPECT_EQ(childError("nothing.exe", platform::startHidden("nothing.exe", {}, work)).text(),
              "exec: \"nothing.exe\": executable file not found in %PATH%");
}
#endif

}  // namespace
}  // namespace quillmere
