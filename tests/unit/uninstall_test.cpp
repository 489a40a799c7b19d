// Taking the hook out of config.txt again, and the platform operations uninstall mode adds:
// deleting a file, removing an empty folder, finding and ending the processes of a program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge.h"
#include "hook_install.h"
#include "setup.h"
#include "paths.h"
#include "platform.h"
#include "scripts.h"
#include "test_support.h"
#include "text.h"
#include "uninstall.h"

#ifdef _WIN32
#include "platform/windows_support.h"
#else
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare environ. Sleeper hands it to posix_spawn, so that its
// child gets the same environment as the tests.
extern char** environ;
#endif

namespace quillmere {
namespace {

using testing::ConfigFolder;
namespace fs = std::filesystem;

// The exact text is a block that nobody has edited. Its leading line end belongs to it: put after
// "Device: all", which has no line end of its own, it closes that line, and taking the whole block
// out gives "Device: all" back byte for byte.
const std::string block =
    "\r\n# Quillmere PC bridge BEGIN\r\nStage: post-mix\r\nDevice: all\r\nChannel: all\r\n"
    "Include: quillmere-web-gain.txt\r\n# Quillmere PC bridge END\r\n";
// The marker lines and the directive stand here without line ends, so that the cases below can put
// CRLF, LF, nothing or more text after them.
const std::string begin = "# Quillmere PC bridge BEGIN";
const std::string end = "# Quillmere PC bridge END";
const std::string directive = "Include: quillmere-web-gain.txt";

// Exact blocks go together with the line end in front of BEGIN, edited ones from BEGIN to END with
// the line end before them and the one after. Where a line without a line end would then meet a
// following line, one line end stays: "a" + block + block + "b" gives "a\r\nb", but "a" + block +
// block gives plain "a". Markers count only when they fill a whole line and BEGIN comes before
// END.
TEST(WithoutHookBlock, Cases) {
    static const struct {
        const char* name;
        std::string config;
        // An empty string is a different answer from nullopt: a file holding just the block
        // becomes empty and must be written, while a file that was empty already has no block and
        // gives nullopt.
        std::optional<std::string> expected;  // nullopt: no block, config.txt stays as it is
    } cases[] = {
        {"exact block at the end", "Preamp: -2 dB\r\n" + block, "Preamp: -2 dB\r\n"},
        {"exact block after a last line without line end", "Device: all" + block, "Device: all"},
        {"exact block alone (setup on an empty file)", block, ""},
        {"exact block in the middle", "a\r\n" + block + "b\r\n", "a\r\nb\r\n"},
        {"exact block twice", "a\r\n" + block + "b\r\n" + block, "a\r\nb\r\n"},
        {"exact block twice in a row", "a" + block + block, "a"},
        {"LF line ends elsewhere", "a\nb\n" + block + "c\n", "a\nb\nc\n"},
        {"directive also outside the block", directive + "\r\n" + block, directive + "\r\n"},
        {"edited inside",
         "a\r\n\r\n" + begin + "\r\nStage: post-mix\r\nDevice: Speakers\r\n# mine\r\n" + directive +
             "\r\n" + end + "\r\nb\r\n",
         "a\r\nb\r\n"},
        {"edited inside with LF line ends, END without line end",
         "a\r\n\r\n" + begin + "\n" + directive + "\n" + end, "a\r\n"},
        {"edited inside, directive removed, at the start of the file",
         begin + "\r\nChannel: all\r\n" + end + "\r\nrest\r\n", "rest\r\n"},
        {"edited block and exact block", "a\r\n\r\n" + begin + "\r\nx\r\n" + end + "\r\n" + block,
         "a\r\n"},
        {"edited block twice",
         "a\r\n\r\n" + begin + "\r\nx\r\n" + end + "\r\nb\r\n\r\n" + begin + "\r\ny\r\n" + end + "\r\n",
         "a\r\nb\r\n"},
        // A line before the block never runs into a line after it.
        {"exact block after a line without line end, a line after it",
         "Preamp: -6 dB" + block + "Include: eq.txt\r\n", "Preamp: -6 dB\r\nInclude: eq.txt\r\n"},
        {"exact block twice after a line without line end, a line after them", "a" + block + block + "b",
         "a\r\nb"},
        {"edited block after a line without line end, a line after it",
         "x\r\n" + begin + "\r\ny\r\n" + end + "\r\nz\r\n", "x\r\nz\r\n"},
        {"edited block after a line without line end, at the end", "x\r\n" + begin + "\r\ny\r\n" + end, "x"},
        {"only BEGIN", "a\r\n\r\n" + begin + "\r\n" + directive + "\r\n", std::nullopt},
        {"only END", "a\r\n" + directive + "\r\n" + end + "\r\n", std::nullopt},
        {"END before BEGIN", end + "\r\nx\r\n" + begin + "\r\n", std::nullopt},
        {"markers inside other lines",
         "x " + begin + "\r\n" + directive + "\r\n" + end + " x\r\n", std::nullopt},
        {"marker with more on its line", begin + "S\r\n" + directive + "\r\n" + end + "\r\n",
         std::nullopt},
        {"no block, directive elsewhere", "Preamp: 1 dB\r\n" + directive + "\r\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = withoutHookBlock(c.config);
        // Compares optional with optional, so a returned "" never passes for an expected nullopt,
        // or the other way round.
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// Gives the names, not the full paths, so that a caller can hand one straight to
// ConfigFolder::read. The order is whatever the directory gives, which is why callers look at the
// count, or at the name when there is exactly one.
std::vector<std::string> backups(const ConfigFolder& f) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(f.path()))
        if (e.path().filename().string().starts_with("config.txt.quillmere-"))
            out.push_back(e.path().filename().string());
    return out;
}

// Follows one whole removal: config.txt loses the block, a backup keeps the old bytes and the gain
// file goes. A second run on the result must then change nothing.
TEST(UninstallConfig, RemovesTheBlockWithABackupAndDeletesTheGainFile) {
    // LF in the middle and no line end at the last line: a removal that tidied up line ends on its
    // way would not give this text back.
    const std::string original = "Preamp: -2 dB\nInclude: other.txt";
    ConfigFolder f(original + block);
    f.write("quillmere-web-gain.txt", gainFileText(150));
#ifndef _WIN32
    // Sets a mode that a newly created file would hardly get by itself, so that the check after
    // the removal notices a config.txt that was made anew.
    fs::permissions(f.file("config.txt"), fs::perms(0640));
    // The inode number is remembered before the removal, because a file replaced by a rename gets
    // another one while a file rewritten in place keeps it.
    struct stat before{};
    ASSERT_EQ(::stat(f.file("config.txt").c_str(), &before), 0);
#endif
    // An Error is true when something failed, so ASSERT_FALSE means success here and throughout
    // these tests.
    ASSERT_FALSE(uninstallConfig(f.path(), std::nullopt));
    EXPECT_EQ(f.read("config.txt"), original);
    const auto made = backups(f);
    // Must be an ASSERT: the lines below use made[0], which does not exist in an empty list.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].ends_with(".bak"));
    // The prefix "config.txt.quillmere-" is 21 characters long and ".bak" is 4, so size - 25
    // characters starting at 21 are exactly the part between them. Finding no character outside
    // 0-9 there means that this part holds nothing but digits.
    EXPECT_EQ(made[0].substr(21, made[0].size() - 25).find_first_not_of("0123456789"),
              std::string::npos)
        << made[0];
    // The backup has the block still in it, so copying it back over config.txt would undo the
    // removal.
    EXPECT_EQ(f.read(made[0]), original + block);
    EXPECT_FALSE(fs::exists(f.file("quillmere-web-gain.txt")));
#ifndef _WIN32
    struct stat after{};
    ASSERT_EQ(::stat(f.file("config.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "config.txt was replaced, not rewritten in place";
    EXPECT_EQ(after.st_mode & 0777, 0640u);
#endif

    // Again: nothing left to remove, no new backup, and no gain file is not an error.
    ASSERT_FALSE(uninstallConfig(f.path(), std::nullopt));
    EXPECT_EQ(f.read("config.txt"), original);
    // Still the one backup of the first run: a run that finds no block does not write config.txt,
    // so it has nothing to back up.
    EXPECT_EQ(backups(f).size(), 1u);
}

// The gain file may go only when no line of config.txt includes it any more. Otherwise it stays
// and is rewritten from 200 to 100, the value without gain, so that the remaining Include line
// finds a file that changes nothing.
TEST(UninstallConfig, GainFileStaysAtZeroDecibelsWhileConfigStillIncludesIt) {
    static const struct {
        const char* name;
        std::string config;
        std::string after;
        // 1 where a block was taken out, 0 where config.txt was not written. The second case also
        // shows that the directive is recognised whatever its letter case, since its gain file has
        // to stay.
        std::size_t backups;
    } cases[] = {
        {"directive outside the block", directive + "\r\n" + block, directive + "\r\n", 1},
        {"directive in another letter case, no block", "include: QUILLMERE-web-gain.txt", "include: QUILLMERE-web-gain.txt", 0},
    };
    for (const auto& c : cases) {
        ConfigFolder f(c.config);
        // Starts at 200, so that the 100 expected below can come only from uninstallConfig and not
        // from what was there before.
        f.write("quillmere-web-gain.txt", gainFileText(200));
        ASSERT_FALSE(uninstallConfig(f.path(), std::nullopt)) << c.name;
        EXPECT_EQ(f.read("config.txt"), c.after) << c.name;
        EXPECT_EQ(backups(f).size(), c.backups) << c.name;
        EXPECT_EQ(f.read("quillmere-web-gain.txt"), gainFileText(100)) << c.name;
    }
}

TEST(UninstallConfig, WithoutABlockConfigIsUntouched) {
    // A range-for over a braced list needs all items to be of one type. The first is spelled out
    // as std::string because the second, a concatenation, already is one.
    for (const std::string& config : {std::string("Preamp: 1 dB\r\n"), "a\r\n\r\n" + begin + "\r\n" + directive}) {
        ConfigFolder f(config);
        f.write("quillmere-web-gain.txt", gainFileText(150));
        // Kept in a variable so that the text of an unexpected error shows up in the failure
        // message.
        const Error err = uninstallConfig(f.path(), std::nullopt);
        EXPECT_FALSE(err) << err.text();
        EXPECT_EQ(f.read("config.txt"), config);
        EXPECT_TRUE(backups(f).empty());
        // A lone marker is no block, but the directive after it still includes the gain file.
        EXPECT_EQ(fs::exists(f.file("quillmere-web-gain.txt")), config.find(directive) != std::string::npos);
    }
}

// A refusal must come before the first write: config.txt, the folder and the gain file are all
// compared with what was there before, although a complete block follows the zero bytes and could
// be found.
TEST(UninstallConfig, ZeroBytesAreRefusedUntouched) {
    // The length 6 is needed because the literal holds zero bytes. Without it the string would end
    // at the first one, after 3 bytes, and there would be no zero byte left to refuse.
    const std::string content = std::string("\xFF\xFE#\0 \0", 6) + block;
    ConfigFolder f(content);
    // This is not text that gainFileText makes, so both a deletion and a rewrite to some gain
    // would be noticed.
    f.write("quillmere-web-gain.txt", "gain");
    EXPECT_EQ(uninstallConfig(f.path(), std::nullopt).text(),
              "UTF-16 config is not supported; convert config.txt to UTF-8 in Equalizer APO first");
    EXPECT_EQ(f.read("config.txt"), content);
    EXPECT_TRUE(backups(f).empty());
    EXPECT_EQ(f.read("quillmere-web-gain.txt"), "gain");
}

TEST(UninstallConfig, MissingConfigIsTheReadError) {
    ConfigFolder f;
    // fs::remove reports no error for a file that is not there, so afterwards the folder has no
    // config.txt in either case.
    fs::remove(f.file("config.txt"));
    const Error err = uninstallConfig(f.path(), std::nullopt);
    // rfind with position 0 looks only at the start, which makes it a prefix test. The system's
    // own reason follows the prefix and differs between platforms, so it is left out of the
    // comparison.
    EXPECT_EQ(err.text().rfind("open " + f.file("config.txt") + ": ", 0), 0u) << err.text();
}

// Compares the whole title and text for each record. A run that reached its end builds the text in
// a fixed order: removed or nothing to remove, then kept for other users, then the note on backups
// or on the missing config folder, then one line for each thing that stayed. A run that stopped
// gives one message with the stop error under it and none of those parts.
TEST(UninstallNotice, FromTheRecord) {
    using Stop = UninstallRecord::Stop;
    const std::string removed = "퀼미어 PC 연결을 제거했습니다.";
    // Expected only when the record shows no ended copy, no hook and nothing found. Any one of
    // these turns the sentence into the one above, even if deleting the thing then failed.
    const std::string nothing = "퀼미어 PC 연결이 설치되어 있지 않아 제거할 것이 없었습니다.";
    const std::string backupsKept =
        "\nEqualizer APO 설정 폴더의 config.txt 백업 파일(config.txt.quillmere-*.bak)은 지우지 않았습니다.";
    // Takes the place of the note on backups when configFound is false: without a config folder
    // there is no backup to speak of.
    const std::string noConfig =
        "\nEqualizer APO 기본 설정을 찾지 못해 Equalizer APO 연결 설정은 건드리지 않았습니다.";
    // A run that went through to the end with the config folder found and nothing there.
    const auto clean = [] {
        // A record made by default has configFound unset, which would put the missing config
        // folder into the text of every case, so it is set here.
        UninstallRecord r;
        r.configFound = true;
        r.folder = "/home/a/QuillmerePC";
        return r;
    };
    // Each case starts from a new clean record and changes only the fields it is about. The
    // parameter is auto because every lambda has a type of its own.
    const auto with = [&](auto change) {
        UninstallRecord r = clean();
        change(r);
        return r;
    };
    const struct Case {
        const char* name;
        UninstallRecord record;
        std::string title, text;
    } cases[] = {
        {"nothing found", clean(), "제거 완료", nothing + backupsKept},
        {"nothing found, no config folder", with([](auto& r) { r.configFound = false; }), "제거 완료",
         nothing + noConfig},
        {"a running copy ended", with([](auto& r) { r.endedCopy = true; }), "제거 완료", removed + backupsKept},
        {"a hook found", with([](auto& r) { r.hookFound = true; }), "제거 완료", removed + backupsKept},
        {"the hook kept for others",
         with([](auto& r) {
             r.hookFound = true;
             // The hook counts as found, so the text still begins with the sentence for a removal
             // and adds that the Equalizer APO settings stay for the other users.
             r.keptForOthers = true;
         }),
         "제거 완료",
         removed +
             "\n이 PC의 다른 사용자에게는 퀼미어 PC 연결이 계속 설정되어 있어 Equalizer APO 연결 설정은 그대로 "
             "두었습니다." +
             backupsKept},
        {"the copy deleted", with([](auto& r) { r.copy.found = true; }), "제거 완료", removed + backupsKept},
        {"an empty install folder removed", with([](auto& r) { r.installFolder.found = true; }), "제거 완료",
         removed + backupsKept},
        {"run from the installed copy, removed after it ends",
         with([](auto& r) {
             r.ranFromCopy = true;
             // With laterRemoval left empty the copy is taken care of after the run ends, so the
             // text is the same as for a copy deleted on the spot.
             r.copy.found = true;
         }),
         "제거 완료", removed + backupsKept},
        {"run from the installed copy, no helper to remove it",
         with([](auto& r) {
             r.ranFromCopy = true;
             r.copy.found = true;
             // This error text does not appear in the notice. That it is not empty is what adds
             // the line asking the user to delete the folder, whose path comes from r.folder.
             r.laterRemoval = "exec: \"powershell.exe\": executable file not found in %PATH%";
         }),
         "제거 완료",
         removed + backupsKept +
             "\n설치된 프로그램으로 제거를 실행해 프로그램 파일과 폴더는 남아 있습니다. 이 폴더를 직접 지우세요: "
             "/home/a/QuillmerePC"},
        {"a Start menu shortcut deleted", with([](auto& r) { r.startMenu.found = true; }), "제거 완료",
         removed + backupsKept},
        {"an Apps entry deleted", with([](auto& r) { r.appEntry.found = true; }), "제거 완료", removed + backupsKept},
        {"Start menu shortcut and Apps entry stay",
         with([](auto& r) {
             // The pair is whether the thing was found and why it could not be deleted. An error
             // here adds a line to the text but leaves the title at completed, unlike the stops
             // further down.
             r.startMenu = {true, "remove /s: Permission denied"};
             r.appEntry = {true, "RegDeleteKey: Access is denied."};
         }),
         "제거 완료",
         removed + backupsKept + "\n시작 메뉴 바로가기를 지우지 못했습니다: remove /s: Permission denied"
                                 "\n앱 목록의 항목을 지우지 못했습니다: RegDeleteKey: Access is denied."},
        {"the copy stays", with([](auto& r) { r.copy = {true, "remove /c: Permission denied"}; }), "제거 완료",
         removed + backupsKept + "\n프로그램 파일을 지우지 못했습니다: remove /c: Permission denied"},
        {"the folder stays, no config folder",
         with([](auto& r) {
             r.configFound = false;
             r.copy.found = true;
             r.installFolder = {true, "remove /f: Directory not empty"};
         }),
         "제거 완료", removed + noConfig + "\n설치 폴더를 지우지 못했습니다: remove /f: Directory not empty"},
        {"a copy that does not end",
         with([](auto& r) {
             r.stop = Stop::copyStillRunning;
             // Handed on as it is under the message, so the user sees which process was in the way
             // and how long it was waited for.
             r.stopError = "process 7 (/c) did not end within 20 s";
         }),
         "제거 오류",
         "실행 중인 연결 프로그램을 종료하지 못해 제거를 멈췄습니다. 아무것도 지우지 않았습니다.\n"
         "process 7 (/c) did not end within 20 s"},
        {"unsetup declined, after ending a copy",
         with([](auto& r) {
             // A copy was ended before the stop, yet the text does not begin with the sentence for
             // a removal: a stop decides the whole notice.
             r.endedCopy = true;
             r.stop = Stop::unsetupFailed;
             // The line end at the end of the child's output is expected in the notice unchanged,
             // as nothing trims stopError.
             r.stopError = "exit status 1: no\r\n";
         }),
         "제거 실패 또는 취소",
         "관리자 제거가 완료되지 않았습니다. 바로가기와 프로그램 파일은 그대로 두었습니다. "
         "설정 → 앱에서 다시 제거하거나 Uninstall.cmd를 다시 실행하세요.\nexit status 1: no\r\n"},
        {"shortcut removal failed",
         with([](auto& r) {
             r.stop = Stop::shortcutRemovalFailed;
             r.stopError = "exit status 1: ";
         }),
         "제거 오류",
         "바탕화면 바로가기를 지우지 못했습니다. 프로그램 파일은 그대로 두었습니다. "
         "설정 → 앱에서 다시 제거하거나 Uninstall.cmd를 다시 실행하세요.\nexit status 1: "},
    };
    for (const Case& c : cases) {
        const Notice notice = uninstallNotice(c.record);
        EXPECT_EQ(notice.title, c.title) << c.name;
        EXPECT_EQ(notice.text, c.text) << c.name;
    }
}

// The program's own name counts as an argument here, so these are lists of one and of four. Both
// must come back with status 1, including the one that does name -unsetup and a SID but has
// something after it.
TEST(Unsetup, AnyOtherArgumentCountEndsAtOnce) {
    for (const auto& args : {std::vector<std::string>{"p"}, {"p", "-unsetup", "S-1-5-21-1", "x"}})
        EXPECT_EQ(unsetup(args), 1);
}

TEST(Scripts, UninstallScripts) {
    // The quote in a'b has to be doubled, since the path stands in a PowerShell string in single
    // quotes and would otherwise end there. -Wait and -PassThru together give the script the
    // elevated process and its exit code, which it ends with itself, so that the caller sees the
    // status of unsetup and not that of PowerShell.
    EXPECT_EQ(elevatedUnsetupScript(R"(C:\Users\a'b\Downloads\퀼미어\Quillmere-PC-Connect.exe)", "S-1-5-21-100-200-300-1001"),
              "$ErrorActionPreference='Stop';$p=Start-Process -FilePath "
              R"('C:\Users\a''b\Downloads\퀼미어\Quillmere-PC-Connect.exe')"
              " -ArgumentList '-unsetup S-1-5-21-100-200-300-1001' -Verb RunAs -Wait -PassThru;exit $p.ExitCode");
    // Without a SID that could be read: unsetup as a program from before the records ran it.
    EXPECT_EQ(elevatedUnsetupScript(R"(C:\a\Quillmere-PC-Connect.exe)", ""),
              "$ErrorActionPreference='Stop';$p=Start-Process -FilePath 'C:\\a\\Quillmere-PC-Connect.exe'"
              " -ArgumentList '-unsetup' -Verb RunAs -Wait -PassThru;exit $p.ExitCode");
    // Test-Path comes first because with ErrorActionPreference at Stop a Remove-Item on a missing
    // shortcut would end the script with an error. -LiteralPath keeps the name from being read as
    // a wildcard pattern.
    EXPECT_EQ(shortcutRemovalScript(),
              "$ErrorActionPreference='Stop';$p=[Environment]::GetFolderPath('Desktop');"
              "$f=Join-Path $p '퀼미어 PC 연결.lnk';"
              "if(Test-Path -LiteralPath $f){Remove-Item -LiteralPath $f -Force}");
}

// Three answers are told apart: failed, true for something removed, and false for something that
// was not there. False is no error, which is what lets an uninstall be run again.
TEST(Removal, FilesAndEmptyFoldersOnly) {
    ConfigFolder f("");
    const std::string folder = joinPath({f.path(), "QuillmerePC"});
    const std::string file = joinPath({folder, "Quillmere-PC-Connect.exe"});
    ASSERT_FALSE(platform::makeDirs(folder, 0700));
    ASSERT_FALSE(testing::writeFile(file, "program", 0700));
    const std::string other = joinPath({folder, "someone else's.txt"});
    ASSERT_FALSE(testing::writeFile(other, "keep"));

    // Tried while both files are still inside. The removal has to fail instead of taking the
    // contents along, and the file of someone else is read back afterwards to prove it.
    auto full = platform::removeEmptyFolder(folder);
    ASSERT_TRUE(full.failed()) << "a folder that is not empty was removed";
    EXPECT_EQ(full.error().text().rfind("remove " + folder + ": ", 0), 0u) << full.error().text();
    EXPECT_EQ(platform::readFile(other).value(), "keep");

    // The calls happen while this array is filled, and a braced list is evaluated from top to
    // bottom, so the order of the rows is the order of the steps. The folder row works only
    // because both file rows stand above it.
    const struct {
        const char* what;
        Result<bool> got;
        bool removed;
    } steps[] = {
        {"the file", platform::deleteFile(file), true},
        {"the file again", platform::deleteFile(file), false},
        {"a file in a missing folder", platform::deleteFile(joinPath({f.path(), "none", "x"})), false},
        {"the other file", platform::deleteFile(other), true},
        {"the empty folder", platform::removeEmptyFolder(folder), true},
        {"the folder again", platform::removeEmptyFolder(folder), false},
    };
    for (const auto& s : steps) {
        // Must be an ASSERT, as the next line takes the value out of the result.
        ASSERT_FALSE(s.got.failed()) << s.what << ": " << s.got.error().text();
        EXPECT_EQ(*s.got, s.removed) << s.what;
    }
    // statPath gives an error for what is not there: the folder is gone, while its parent, which
    // is left empty, has not been removed along with it.
    EXPECT_TRUE(platform::statPath(folder));
    EXPECT_FALSE(platform::statPath(f.path()));
}

// A program that waits, started from a copy at a path of the test's choosing.
class Sleeper {
public:
    // A failed start leaves id at 0 instead of throwing, so a test has to check id before it
    // relies on the process.
    explicit Sleeper(const std::string& path) {
#ifdef _WIN32
        // The path is quoted because it may contain spaces, and the string must not be const:
        // CreateProcessW is allowed to write into the command line it gets.
        std::wstring line = L"\"" + win::widen(path) + L"\" sleep 60";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION created{};
        // No console: Wine keeps the console host of a terminated console child running,
        // holding the test's output open.
        if (!CreateProcessW(win::widen(path).c_str(), line.data(), nullptr, nullptr, FALSE,
                            DETACHED_PROCESS, nullptr, nullptr, &startup, &created))
            return;
        // Both handles belong to us. The one of the process is kept for waiting and ending, the
        // one of the thread is closed on leaving the constructor.
        process_ = win::Handle(created.hProcess);
        win::Handle thread(created.hThread);
        id = created.dwProcessId;
#else
        std::string arg0 = path, arg1 = "60";
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        pid_t pid = 0;
        // posix_spawn returns its error number instead of setting errno, so anything but 0 means
        // that no child was started.
        if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return;
        id = static_cast<std::uint32_t>(pid);
#endif
    }
    ~Sleeper() {
        // Id 0 also covers a process whose end was already collected. Its number may belong to
        // another process by then and must not be sent a signal.
        if (id == 0) return;
#ifdef _WIN32
        // Ends with 9 so that this end differs from the status 1 that endedByTerminate looks for.
        TerminateProcess(process_.get(), 9);
#else
        ::kill(static_cast<pid_t>(id), SIGKILL);
        ::waitpid(static_cast<pid_t>(id), nullptr, 0);
#endif
    }
    // A copy would end and collect the same process a second time.
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    // Whether it ended through endProcess (SIGTERM, or TerminateProcess's status 1).
    bool endedByTerminate() {
#ifdef _WIN32
        // Returning here leaves id set, so that the destructor still ends a process that did not
        // stop within 5 s.
        if (WaitForSingleObject(process_.get(), 5000) != WAIT_OBJECT_0) return false;
        DWORD status = 0;
        GetExitCodeProcess(process_.get(), &status);
        id = 0;
        return status == 1;
#else
        int status = 0;
        // Waits without a limit, so it must be called only after endProcess has succeeded. It also
        // collects the child, which until then remains as a zombie.
        if (::waitpid(static_cast<pid_t>(id), &status, 0) < 0) return false;
        id = 0;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
#endif
    }

    // 0 if the start failed or the end was already collected; otherwise the process is still ours
    // to end.
    std::uint32_t id = 0;

private:
#ifdef _WIN32
    win::Handle process_;
#endif
};

// The program copied to a folder of its own, so that only its processes run from there.
std::string sleeperProgram(const ConfigFolder& f) {
#ifdef _WIN32
    const auto self = platform::executablePath();
    const std::string source = self->substr(0, self->find_last_of('\\')) + "\\child-probe.exe";
#else
    const std::string source = "/bin/sleep";
#endif
    const std::string copy = joinPath({f.path(), "Quillmere-PC-Connect.exe"});
    // Throws if the copy fails or the target already exists, so a test may call this once for each
    // ConfigFolder.
    fs::copy_file(source, copy);
    return copy;
}

// Filters by path, so that the count does not depend on what else the user is running.
std::vector<platform::ProcessInfo> runningFrom(const std::string& path) {
    auto all = platform::userProcesses();
    std::vector<platform::ProcessInfo> out;
    // An EXPECT, because an ASSERT can stand only in a function that returns void. The return
    // below it keeps the failed result from being used.
    EXPECT_FALSE(all.failed()) << all.error().text();
    if (all.failed()) return out;
    for (auto& p : *all)
        if (equalFold(p.path, path)) out.push_back(p);
    return out;
}

// A caller that ends what userProcesses lists would otherwise end itself halfway through its work.
TEST(Processes, NeverListsItself) {
#ifdef _WIN32
    const std::uint32_t self = GetCurrentProcessId();
#else
    const auto self = static_cast<std::uint32_t>(::getpid());
#endif
    auto all = platform::userProcesses();
    ASSERT_FALSE(all.failed()) << all.error().text();
    for (const auto& p : *all) EXPECT_NE(p.id, self) << p.path;
}

TEST(Processes, EndsEveryProcessOfAProgramAndWaits) {
    ConfigFolder f("");
    const std::string program = sleeperProgram(f);
    Sleeper first(program), second(program);
    ASSERT_NE(first.id, 0u);
    ASSERT_NE(second.id, 0u);

    auto found = runningFrom(program);
    // Exactly two: both processes of the same file are found, and found[0] below exists.
    ASSERT_EQ(found.size(), 2u);
    for (const auto& p : found) {
        // The order of the list is not fixed, so each id may belong to either Sleeper.
        EXPECT_TRUE(p.id == first.id || p.id == second.id) << p.id;
        const auto started = std::chrono::steady_clock::now();
        const Error err = platform::endProcess(p, std::chrono::seconds(20));
        EXPECT_FALSE(err) << err.text();
        // Well below the limit of 20 s: endProcess has to return when the process ends and not sit
        // out its whole waiting time.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
    // Outside Windows nobody has called waitpid for the two yet, so they are zombies at this
    // point. They must neither keep endProcess waiting nor be listed as running.
    EXPECT_TRUE(runningFrom(program).empty());
    EXPECT_TRUE(first.endedByTerminate());
    EXPECT_TRUE(second.endedByTerminate());
    // Gone already: nothing to do.
    EXPECT_FALSE(platform::endProcess(found[0], std::chrono::seconds(1)));
}

// A process may end between listing and ending, and the system may give its id to another program.
// The path in ProcessInfo guards against that: if it no longer matches, endProcess reports
// success, as for a process that has gone, and does not touch the one it finds.
TEST(Processes, AnIdThatNowRunsAnotherProgramIsLeftAlone) {
    ConfigFolder f("");
    Sleeper sleeper(sleeperProgram(f));
    ASSERT_NE(sleeper.id, 0u);
    const Error err =
        platform::endProcess({sleeper.id, joinPath({f.path(), "another.exe"})}, std::chrono::seconds(1));
    EXPECT_FALSE(err) << err.text();
    // The sleeper is still listed under its real path, so the call above really left it running.
    EXPECT_EQ(runningFrom(joinPath({f.path(), "Quillmere-PC-Connect.exe"})).size(), 1u);
}

}  // namespace
}  // namespace quillmere
