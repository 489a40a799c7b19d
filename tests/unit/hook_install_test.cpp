/*
 * Checks how the gain file is hooked into an Equalizer APO config.txt and how the hook is taken
 * out again, with real files in temporary folders. Installing appends a block to the config with a
 * backup, writes the gain file, grants the user access through icacls and then records the user's
 * SID. Uninstalling reads those records: while another living account is recorded the hook stays
 * and only the caller's share is undone, otherwise block and gain file go. On POSIX, a shell
 * script on PATH plays icacls and a folder named by an environment variable holds the records, so
 * both must be set up before the call under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "hook_install.h"
#include "bridge.h"
#include "paths.h"
#include "platform.h"
#include "test_support.h"

namespace quillmere {
namespace {

using testing::ConfigFolder;
using testing::ScopedEnv;

const std::string utf16Message =
    "UTF-16 config is not supported; convert config.txt to UTF-8 in Equalizer APO first";
// The exact bytes that installing appends. The leading line end puts the block on a line of its
// own even when the config does not end with one: "Device: all" is followed by CRLF and then the
// BEGIN line. After a config that does end with a line end it leaves a blank line.
const std::string hookBlock =
    "\r\n# Quillmere PC bridge BEGIN\r\nStage: post-mix\r\nDevice: all\r\nChannel: all\r\n"
    "Include: quillmere-web-gain.txt\r\n# Quillmere PC bridge END\r\n";

// Finds backups by the start of their name. The directory is listed in no particular order, so
// callers use the count, or the one element when there is exactly one.
std::vector<std::filesystem::path> backups(const ConfigFolder& f) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(f.path()))
        if (e.path().filename().string().starts_with("config.txt.quillmere-")) out.push_back(e.path());
    return out;
}

// The accepted form is S-1- and then at least one more character, each a digit or a hyphen. So
// "S-1--" passes although it is no real SID, while "S-1-" fails for want of that character. The
// row with a trailing newline catches a pattern whose end anchor would also match before a final
// line break.
TEST(Sid, WholePatternMustMatch) {
    for (const char* ok : {"S-1-5-21-100-200-300-1001", "S-1-5", "S-1--", "S-1-22-1-0"})
        EXPECT_TRUE(validSid(ok)) << ok;
    for (const char* bad : {"s-1-5-21", "S-1-", "S-1-5 ", "S-1-5\n", " S-1-5", "S-1-5-21-a",
                            "S-2-5", "", "S-1-5;calc"})
        EXPECT_FALSE(validSid(bad)) << bad;
    // grantControl checks the SID itself, and this message lacks the "file permission: " prefix
    // that failures of icacls carry.
    EXPECT_EQ(grantControl("x", "S-1-5\n").text(), "Invalid Windows user SID");
}

// A zero byte anywhere is taken as a sign of UTF-16. The lengths are given by hand because a
// string made from a bare literal would end at its first zero: the first row is 2 bytes of BOM and
// 8 characters of 2 bytes, 18 in all. The last row already holds the directive and is still
// refused, so the zero check comes before the search for the hook.
TEST(InstallConfig, ZeroBytesAreRejectedUntouched) {
    static const std::string cases[] = {
        std::string("\xFF\xFEI\0n\0c\0l\0u\0d\0e\0:\0", 18),           // UTF-16 LE with BOM
        std::string("\0I\0n\0c\0l\0u\0d\0e", 14),                      // UTF-16 BE without BOM
        std::string("Include: quillmere-web-gain.txt\r\n\0", 34),     // hooked, one stray zero
    };
    for (const std::string& content : cases) {
        ConfigFolder f(content);
        EXPECT_EQ(installConfig(f.path(), "S-1-5-21-1").text(), utf16Message);
        // The refusal comes before anything is written: same config, no backup, no gain file.
        EXPECT_EQ(f.read("config.txt"), content);
        EXPECT_TRUE(backups(f).empty());
        EXPECT_FALSE(std::filesystem::exists(f.file("quillmere-web-gain.txt")));
    }
}

TEST(InstallConfig, MissingConfigIsTheReadError) {
    ConfigFolder f;
    std::filesystem::remove(f.file("config.txt"));
    // rfind with position 0 tests for a prefix. What follows the colon is the system's own
    // wording, which differs between platforms.
    EXPECT_EQ(installConfig(f.path(), "S-1-5").text().rfind("open " + f.file("config.txt") + ": ", 0), 0u);
}

#ifndef _WIN32
// A stand-in icacls.exe on PATH that records its arguments, one per line.
class FakeIcacls {
public:
    // The output text becomes the format string of printf inside single quotes in the script.
    // Callers therefore write "\\r\\n" in C++, which reaches the script as \r\n and is turned into
    // CR LF there. A percent sign or a single quote in it would break the script.
    explicit FakeIcacls(int status = 0, std::string output = "") {
        bin_ = std::filesystem::path(folder_.path()) / "bin";
        std::filesystem::create_directories(bin_);
        std::ofstream script(bin_ / "icacls.exe");
        // The redirection truncates the log, so it holds the arguments of the last call only.
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << log()
               << "'\nprintf '" << output << "'\nexit " << status << "\n";
        // Closed before use, so that the whole script is on disk and no longer open for writing
        // when it is started.
        script.close();
        std::filesystem::permissions(bin_ / "icacls.exe", std::filesystem::perms::owner_all);
        // Put in front of the old PATH, so this icacls.exe is found first while the script's shell
        // and other programs can still be found.
        path_.emplace("PATH", bin_.string() + ":" + platform::getEnv("PATH"));
    }
    std::string log() const { return (std::filesystem::path(folder_.path()) / "args.log").string(); }
    // The tests compare this with an empty string to show that icacls was never started.
    std::string args() const { return folder_.read("args.log"); }

private:
    // The members are destroyed in reverse order, so the PATH setting ends before the folder it
    // points into. The folder must also come first because the constructor uses it from its first
    // line.
    ConfigFolder folder_{""};
    std::filesystem::path bin_;
    std::optional<ScopedEnv> path_;
};

// The POSIX stand-in of the machine-wide records, in a folder of the test's own.
class UsersFolder {
public:
    // env_ is initialised from path(), which reads folder_. That works because folder_ is declared
    // before env_, and members are initialised in the order of declaration.
    UsersFolder() : env_("QUILLMERE_USERS_FOLDER", path()) {}
    std::string path() const { return folder_.file("Users"); }
    // The SIDs recorded, sorted.
    std::vector<std::string> records() const {
        // An EXPECT and an explicit return, since ASSERT macros work only in functions returning
        // void, as add() below does.
        auto got = platform::userRecords();
        EXPECT_FALSE(got.failed()) << got.error().text();
        if (got.failed()) return {};
        std::sort(got->begin(), got->end());
        return *got;
    }
    void add(const std::string& sid) const { ASSERT_FALSE(platform::writeUserRecord(sid)); }

private:
    ConfigFolder folder_{""};
    ScopedEnv env_;
};

// Each row is installed twice by two different SIDs. The config must come out as its old bytes
// plus the block, whatever its line ends were, since existing line ends are not converted.
TEST(InstallConfig, AppendsBlockOnceWithBackup) {
    static const struct {
        const char* name;
        std::string config;
    } cases[] = {
        {"no final line end", "Device: all"},
        {"CRLF", "Device: all\r\nPreamp: 1 dB\r\n"},
        {"LF only", "Device: all\nPreamp: 1 dB\n"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIcacls icacls;
        UsersFolder users;
        ConfigFolder f(c.config);
        // An Error is false when it holds none, so ASSERT_FALSE means that the install succeeded.
        ASSERT_FALSE(installConfig(f.path(), "S-1-5-21-7"));
        EXPECT_EQ(f.read("config.txt"), c.config + hookBlock);
        auto made = backups(f);
        ASSERT_EQ(made.size(), 1u);
        const std::string name = made[0].filename().string();
        EXPECT_TRUE(name.ends_with(".bak"));
        // The prefix "config.txt.quillmere-" has 21 characters and ".bak" has 4, together 25. For
        // a name such as config.txt.quillmere-123.bak, 28 long, substr(21, 3) gives "123", and
        // only digits may stand there.
        EXPECT_EQ(name.substr(21, name.size() - 25).find_first_not_of("0123456789"), std::string::npos);
        EXPECT_EQ(f.read(name), c.config);
        EXPECT_EQ(f.read("quillmere-web-gain.txt"), gainFileText(100));
        // One argument per line. The asterisk tells icacls that a SID follows rather than an
        // account name, and M is the right to modify.
        EXPECT_EQ(icacls.args(), f.file("quillmere-web-gain.txt") + "\n/grant\n*S-1-5-21-7:(M)\n");
        EXPECT_EQ(users.records(), std::vector<std::string>{"S-1-5-21-7"});

        // A second run finds the directive: nothing appended, no new backup; a second person is
        // recorded beside the first.
        ASSERT_FALSE(installConfig(f.path(), "S-1-5-21-8"));
        EXPECT_EQ(f.read("config.txt"), c.config + hookBlock);
        EXPECT_EQ(backups(f).size(), 1u);
        EXPECT_EQ(users.records(), (std::vector<std::string>{"S-1-5-21-7", "S-1-5-21-8"}));
    }
}

// The directive is found whatever its case, without a final line end and even inside a comment
// line, so a user who commented the hook out does not get it back. The gain file is still
// rewritten, here from "old" to 100 percent, and access is still granted.
TEST(InstallConfig, HookedConfigIsLeftAlone) {
    for (const char* config : {"INCLUDE: QUILLMERE-WEB-GAIN.TXT\r\n", "# Include: quillmere-web-gain.txt"}) {
        FakeIcacls icacls;
        UsersFolder users;
        ConfigFolder f(config);
        f.write("quillmere-web-gain.txt", "old");
        ASSERT_FALSE(installConfig(f.path(), "S-1-5"));
        EXPECT_EQ(f.read("config.txt"), config);
        EXPECT_TRUE(backups(f).empty());
        EXPECT_EQ(f.read("quillmere-web-gain.txt"), gainFileText(100));
        EXPECT_FALSE(icacls.args().empty());
    }
}

// Installing does not look at the SID until the grant, so a bad one is reported after the block
// and the gain file are in place. Nothing is rolled back, but icacls is not run and no record is
// made.
TEST(InstallConfig, BadSidFailsAfterHookingAndWriting) {
    FakeIcacls icacls;
    UsersFolder users;
    ConfigFolder f("Device: all\r\n");
    EXPECT_EQ(installConfig(f.path(), "s-1-5").text(), "Invalid Windows user SID");
    EXPECT_EQ(f.read("config.txt"), "Device: all\r\n" + hookBlock);
    EXPECT_EQ(f.read("quillmere-web-gain.txt"), gainFileText(100));
    EXPECT_EQ(icacls.args(), "");  // never started
    EXPECT_EQ(users.records(), std::vector<std::string>{});
}

// Shows the order of the last two steps: the grant comes first and the record only after it
// succeeded. In the second half the grant goes through and the missing place for records makes the
// install fail.
TEST(InstallConfig, NoRecordAfterAFailedGrantAndNoPlaceForRecords) {
    {
        FakeIcacls icacls(5);
        UsersFolder users;
        ConfigFolder f("Device: all\r\n");
        // The message ends in a blank because the output of icacls, empty here, is appended after
        // one.
        EXPECT_EQ(installConfig(f.path(), "S-1-5-21-7").text(), "file permission: exit status 5 ");
        EXPECT_EQ(users.records(), std::vector<std::string>{});
    }
    FakeIcacls icacls;
    ConfigFolder f("Device: all\r\n");
    // An empty value counts as not set.
    const ScopedEnv unset("QUILLMERE_USERS_FOLDER", "");
    EXPECT_EQ(installConfig(f.path(), "S-1-5-21-7").text(),
              "QUILLMERE_USERS_FOLDER is not set: no machine-wide records");
    EXPECT_FALSE(icacls.args().empty());
}

TEST(GrantControl, FailureCarriesStatusAndOutput) {
    FakeIcacls icacls(5, "Access is denied.\\r\\nSuccessfully processed 0 files\\n");
    // The path contains a blank and must still arrive as one argument, as the log checked below
    // shows.
    Error err = grantControl("/some path/gain.txt", "S-1-5-21-9");
    EXPECT_EQ(err.text(),
              "file permission: exit status 5 Access is denied.\r\nSuccessfully processed 0 files\n");
    // The wrapped error keeps the bare exit status as its cause, without prefix or output.
    ASSERT_NE(err.cause(), nullptr);
    EXPECT_EQ(err.cause()->text(), "exit status 5");
    EXPECT_EQ(icacls.args(), "/some path/gain.txt\n/grant\n*S-1-5-21-9:(M)\n");
}

// Puts a runnable icacls.exe into the current folder and then gives a PATH whose entries name that
// folder in two ways: an empty entry and a dot. Both must be passed over, and the third entry does
// not exist.
TEST(GrantControl, NotOnPathAndNeverFromTheCurrentFolder) {
    ConfigFolder cwd("");
    {
        std::ofstream script(cwd.file("icacls.exe"));
        script << "#!/bin/sh\ntouch ran\n";
    }
    std::filesystem::permissions(cwd.file("icacls.exe"), std::filesystem::perms::owner_all);
    const auto oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    // The lambda limits the changed PATH to this one call. The current folder is likewise put back
    // before the checks, so a failed check can't leave it changed for later tests.
    Error err = [&] {
        const ScopedEnv path("PATH", ":.:" + cwd.path() + "/nowhere");
        return grantControl("f", "S-1-5");
    }();
    std::filesystem::current_path(oldCwd);
    EXPECT_EQ(err.text(), "file permission: exec: \"icacls.exe\": executable file not found in %PATH% ");
    // The script would have created this file had it been run.
    EXPECT_FALSE(std::filesystem::exists(cwd.file("ran")));
}
// A Unix account that /etc/passwd lists (root), one that it does not, and a SID of another
// form, which the POSIX stand-in always counts as an existing account.
const std::string root = "S-1-22-1-0";
const std::string deleted = "S-1-22-1-4123456789";
const std::string domainUser = "S-1-5-21-100-200-300-1001";

TEST(UserRecords, StandInFolder) {
    UsersFolder users;
    EXPECT_EQ(users.records(), std::vector<std::string>{});  // the folder is made by the first write
    users.add("S-1-5-21-1");
    // Recording a SID twice leaves one record, so running the installer again is harmless to the
    // list.
    users.add("S-1-5-21-1");
    users.add("S-1-5-21-2");
    EXPECT_EQ(users.records(), (std::vector<std::string>{"S-1-5-21-1", "S-1-5-21-2"}));
    // The value tells whether there was a record to delete. A missing one is false, not an error.
    EXPECT_EQ(platform::deleteUserRecord("S-1-5-21-1").value(), true);
    EXPECT_EQ(platform::deleteUserRecord("S-1-5-21-1").value(), false);
    EXPECT_EQ(users.records(), std::vector<std::string>{"S-1-5-21-2"});

    // With no place for records, listing gives an empty list and deleting gives false, both
    // without an error. Only writing fails, as the install test above shows.
    const ScopedEnv unset("QUILLMERE_USERS_FOLDER", "");
    EXPECT_EQ(users.records(), std::vector<std::string>{});
    EXPECT_EQ(platform::deleteUserRecord("S-1-5-21-2").value(), false);
}

TEST(AccountGone, ByThePasswdFile) {
    EXPECT_FALSE(platform::accountGone(platform::userSid().value()));
    EXPECT_FALSE(platform::accountGone(root));
    EXPECT_TRUE(platform::accountGone(deleted));
    EXPECT_FALSE(platform::accountGone(domainUser));
    // A SID of the Unix form without a number names no account that could be looked up, so it is
    // not reported as gone.
    EXPECT_FALSE(platform::accountGone("S-1-22-1-"));
}

// The hook stays exactly when a living account other than the caller's is recorded. With {me,
// deleted} nobody living is left, so the hook goes and the deleted account's record with it. With
// {me, deleted, root}, root keeps the hook, and then only the caller's record is removed while the
// deleted account's stays.
TEST(UninstallConfig, PerPerson) {
    const std::string me = "S-1-5-21-7-7-7-1001";
    const std::string unchanged = "Preamp: -2 dB\r\n" + hookBlock;
    const std::string removed = "Preamp: -2 dB\r\n";
    const std::string revoked = "\n/remove:g\n*" + me + "\n";
    static const struct {
        const char* name;
        std::vector<std::string> records;
        // Without a value the caller is unknown: no grant is revoked and each living record counts
        // as someone else's.
        std::optional<std::string> sid;
        bool hookStays;
        std::vector<std::string> left;  // the records afterwards, sorted
    } cases[] = {
        {"old install: no records", {}, me, false, {}},
        {"only mine", {me}, me, false, {}},
        {"mine and someone else's", {me, domainUser}, me, true, {domainUser}},
        {"someone else's, mine from before the records", {root}, me, true, {root}},
        {"mine and a deleted account's, which goes too", {me, deleted}, me, false, {}},
        {"a deleted account's beside a living one's", {me, deleted, root}, me, true, {root, deleted}},
        {"no SID given, nobody recorded", {}, std::nullopt, false, {}},
        {"no SID given, someone recorded", {domainUser}, std::nullopt, true, {domainUser}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIcacls icacls;
        UsersFolder users;
        for (const std::string& sid : c.records) users.add(sid);
        ConfigFolder f(unchanged);
        // Starts at 150 so that the reset to 100 can be seen when the file stays for the others.
        f.write("quillmere-web-gain.txt", gainFileText(150));
        const Error err = uninstallConfig(f.path(), c.sid);
        ASSERT_FALSE(err) << err.text();
        EXPECT_EQ(users.records(), c.left);
        if (c.hookStays) {
            EXPECT_EQ(f.read("config.txt"), unchanged);
            EXPECT_TRUE(backups(f).empty());
            EXPECT_EQ(f.read("quillmere-web-gain.txt"), gainFileText(100));
            EXPECT_EQ(icacls.args(), c.sid ? f.file("quillmere-web-gain.txt") + revoked : "");
        } else {
            // The line end in front of the BEGIN line goes as well, so the config returns to its
            // bytes from before the install.
            EXPECT_EQ(f.read("config.txt"), removed);
            EXPECT_EQ(backups(f).size(), 1u);
            EXPECT_FALSE(std::filesystem::exists(f.file("quillmere-web-gain.txt")));
            EXPECT_EQ(icacls.args(), "");  // the grant went with the file
        }
    }
}

// The record of root is what makes the hook stay and so forces a revoke. Without it the gain file
// would simply be deleted and icacls not run. As the revoke fails, the caller's record must
// remain, since the access it stands for still exists.
TEST(UninstallConfig, AFailedRevokeKeepsTheRecord) {
    const std::string me = "S-1-5-21-7-7-7-1001";
    FakeIcacls icacls(5, "Access is denied.\\r\\n");
    UsersFolder users;
    users.add(me);
    users.add(root);
    ConfigFolder f("Device: all\r\n" + hookBlock);
    EXPECT_EQ(uninstallConfig(f.path(), me).text(), "file permission: exit status 5 Access is denied.\r\n");
    EXPECT_EQ(users.records(), (std::vector<std::string>{root, me}));
    EXPECT_EQ(f.read("config.txt"), "Device: all\r\n" + hookBlock);
}

// Unlike installing, uninstalling checks the SID before it changes anything. The rows include
// extra icacls arguments and path parts. The empty string is a given SID of the wrong form, not
// the case of no SID.
TEST(UninstallConfig, ASidOfAnotherFormChangesNothing) {
    for (const char* sid : {"", "S-1-", "s-1-5-21-1", "S-1-5 /remove *S-1-1-0", "S-1-5-21-1\n", "..", "S-1-5/x"}) {
        SCOPED_TRACE(sid);
        FakeIcacls icacls;
        UsersFolder users;
        users.add(root);
        ConfigFolder f("Device: all\r\n" + hookBlock);
        f.write("quillmere-web-gain.txt", gainFileText(150));
        EXPECT_EQ(uninstallConfig(f.path(), std::string_view(sid)).text(), "Invalid Windows user SID");
        EXPECT_EQ(f.read("config.txt"), "Device: all\r\n" + hookBlock);
        EXPECT_EQ(f.read("quillmere-web-gain.txt"), gainFileText(150));
        EXPECT_EQ(icacls.args(), "");
        EXPECT_EQ(users.records(), std::vector<std::string>{root});
    }
}
#else
// The records themselves are the one registry's, shared by the test processes that run side by
// side, so the Wine harness tests them in a prefix of its own.
TEST(AccountGone, OnlyWhenNoneIsMapped) {
    EXPECT_FALSE(platform::accountGone(platform::userSid().value()));
    EXPECT_FALSE(platform::accountGone("S-1-5-18"));  // LocalSystem
    EXPECT_TRUE(platform::accountGone("S-1-5-21-1111-2222-3333-1002"));
}
#endif

// Tests the decision alone, on plain lists and without files or accounts. A record counts when it
// is a valid SID, differs from the caller's and its account is not gone. In the row of names that
// are no SID, the last one is another person's SID with a trailing blank, and it is ignored too.
TEST(OthersSetUp, Decision) {
    // SIDs ending in -404 stand for accounts that the system says are gone.
    const auto gone = [](std::string_view sid) { return sid.ends_with("-404"); };
    const std::string me = "S-1-5-21-1-1001", other = "S-1-5-21-1-1002", gonePerson = "S-1-5-21-1-404";
    static const struct {
        const char* name;
        std::vector<std::string> records;
        std::optional<std::string> sid;
        bool others;
    } cases[] = {
        {"old install: no records", {}, me, false},
        {"only mine", {me}, me, false},
        {"mine and another's", {me, other}, me, true},
        {"another's alone (mine from before the records)", {other}, me, true},
        {"mine and a deleted account's", {me, gonePerson}, me, false},
        {"a deleted account's and another's", {gonePerson, other}, me, true},
        {"names that are no SID", {me, "", "junk", "s-1-5-21-1-1002", "S-1-5-21-1-1002 "}, me, false},
        {"no SID given, nobody", {}, std::nullopt, false},
        {"no SID given, mine counts as another's", {me}, std::nullopt, true},
        {"no SID given, only a deleted account's", {gonePerson}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(othersSetUp(c.records, c.sid, gone), c.others) << c.name;
    }
}

}  // namespace
}  // namespace quillmere
