#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "child_process.h"
#include "hook_install.h"
#include "paths.h"
#include "platform.h"
#include "test_support.h"

namespace quillmere {
namespace {

using testing::ConfigFolder;
using testing::ScopedEnv;

const std::string utf16Message =
    "UTF-16 config is not supported; convert config.txt to UTF-8 in Equalizer APO first";
const std::string hookBlock =
    "\r\n# Quillmere PC bridge BEGIN\r\nStage: post-mix\r\nDevice: all\r\nChannel: all\r\n"
    "Include: quillmere-web-gain.txt\r\n# Quillmere PC bridge END\r\n";

std::vector<std::filesystem::path> backups(const ConfigFolder& f) {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(f.path()))
        if (e.path().filename().string().starts_with("config.txt.quillmere-")) out.push_back(e.path());
    return out;
}

TEST(Sid, WholePatternMustMatch) {
    for (const char* ok : {"S-1-5-21-100-200-300-1001", "S-1-5", "S-1--", "S-1-22-1-0"})
        EXPECT_TRUE(validSid(ok)) << ok;
    for (const char* bad : {"s-1-5-21", "S-1-", "S-1-5 ", "S-1-5\n", " S-1-5", "S-1-5-21-a",
                            "S-2-5", "", "S-1-5;calc"})
        EXPECT_FALSE(validSid(bad)) << bad;
    EXPECT_EQ(grantControl("x", "S-1-5\n").text(), "Invalid Windows user SID");
}

TEST(InstallConfig, ZeroBytesAreRejectedUntouched) {
    static const std::string cases[] = {
        std::string("\xFF\xFEI\0n\0c\0l\0u\0d\0e\0:\0", 18),           // UTF-16 LE with BOM
        std::string("\0I\0n\0c\0l\0u\0d\0e", 14),                      // UTF-16 BE without BOM
        std::string("Include: quillmere-web-gain.txt\r\n\0", 34),     // hooked, one stray zero
    };
    for (const std::string& content : cases) {
        ConfigFolder f(content);
        EXPECT_EQ(installConfig(f.path(), "S-1-5-21-1").text(), utf16Message);
        EXPECT_EQ(f.read("config.txt"), content);
        EXPECT_TRUE(backups(f).empty());
        EXPECT_FALSE(std::filesystem::exists(f.file("quillmere-web-gain.txt")));
    }
}

TEST(InstallConfig, MissingConfigIsTheReadError) {
    ConfigFolder f;
    std::filesystem::remove(f.file("config.txt"));
    EXPECT_EQ(installConfig(f.path(), "S-1-5").text().rfind("open " + f.file("config.txt") + ": ", 0), 0u);
}

#ifndef _WIN32
// A stand-in icacls.exe on PATH that records its arguments, one per line.
class FakeIcacls {
public:
    explicit FakeIcacls(int status = 0, std::string output = "") {
        bin_ = std::filesystem::path(folder_.path()) / "bin";
        std::filesystem::create_directories(bin_);
        std::ofstream script(bin_ / "icacls.exe");
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << log()
               << "'\nprintf '" << output << "'\nexit " << status << "\n";
        script.close();
        std::filesystem::permissions(bin_ / "icacls.exe", std::filesystem::perms::owner_all);
        path_.emplace("PATH", bin_.string() + ":" + platform::getEnv("PATH"));
    }
    std::string log() const { return (std::filesystem::path(folder_.path()) / "args.log").string(); }
    std::string args() const { return folder_.read("args.log"); }

private:
    ConfigFolder folder_{""};
    std::filesystem::path bin_;
    std::optional<ScopedEnv> path_;
};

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
        ConfigFolder f(c.config);
        ASSERT_FALSE(installConfig(f.path(), "S-1-5-21-7"));
        EXPECT_EQ(f.read("config.txt"), c.config + hookBlock);
        auto made = backups(f);
        ASSERT_EQ(made.size(), 1u);
        const std::string name = made[0].filename().string();
        EXPECT_TRUE(name.ends_with(".bak"));
        EXPECT_EQ(name.substr(21, name.size() - 25).find_first_not_of("0123456789"), std::string::npos);
        EXPECT_EQ(f.read(name), c.config);
        EXPECT_EQ(f.read("quillmere-web-gain.txt"), gainFileText(100));
        EXPECT_EQ(icacls.args(), f.file("quillmere-web-gain.txt") + "\n/grant\n*S-1-5-21-7:(M)\n");

        // A second run finds the directive: nothing appended, no new backup.
        ASSERT_FALSE(installConfig(f.path(), "S-1-5-21-7"));
        EXPECT_EQ(f.read("config.txt"), c.config + hookBlock);
        EXPECT_EQ(backups(f).size(), 1u);
    }
}

TEST(InstallConfig, HookedConfigIsLeftAlone) {
    for (const char* config : {"INCLUDE: QUILLMERE-WEB-GAIN.TXT\r\n", "# Include: quillmere-web-gain.txt"}) {
        FakeIcacls icacls;
        ConfigFolder f(config);
        f.write("quillmere-web-gain.txt", "old");
        ASSERT_FALSE(installConfig(f.path(), "S-1-5"));
        EXPECT_EQ(f.read("config.txt"), config);
        EXPECT_TRUE(backups(f).empty());
        EXPECT_EQ(f.read("quillmere-web-gain.txt"), gainFileText(100));
        EXPECT_FALSE(icacls.args().empty());
    }
}

TEST(InstallConfig, BadSidFailsAfterHookingAndWriting) {
    FakeIcacls icacls;
    ConfigFolder f("Device: all\r\n");
    EXPECT_EQ(installConfig(f.path(), "s-1-5").text(), "Invalid Windows user SID");
    EXPECT_EQ(f.read("config.txt"), "Device: all\r\n" + hookBlock);
    EXPECT_EQ(f.read("quillmere-web-gain.txt"), gainFileText(100));
    EXPECT_EQ(icacls.args(), "");  // never started
}

TEST(GrantControl, FailureCarriesStatusAndOutput) {
    FakeIcacls icacls(5, "Access is denied.\\r\\nSuccessfully processed 0 files\\n");
    Error err = grantControl("/some path/gain.txt", "S-1-5-21-9");
    EXPECT_EQ(err.text(),
              "file permission: exit status 5 Access is denied.\r\nSuccessfully processed 0 files\n");
    ASSERT_NE(err.cause(), nullptr);
    EXPECT_EQ(err.cause()->text(), "exit status 5");
    EXPECT_EQ(icacls.args(), "/some path/gain.txt\n/grant\n*S-1-5-21-9:(M)\n");
}

TEST(GrantControl, NotOnPathAndNeverFromTheCurrentFolder) {
    ConfigFolder cwd("");
    {
        std::ofstream script(cwd.file("icacls.exe"));
        script << "#!/bin/sh\ntouch ran\n";
    }
    std::filesystem::permissions(cwd.file("icacls.exe"), std::filesystem::perms::owner_all);
    const auto oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    Error err = [&] {
        const ScopedEnv path("PATH", ":.:" + cwd.path() + "/nowhere");
        return grantControl("f", "S-1-5");
    }();
    std::filesystem::current_path(oldCwd);
    EXPECT_EQ(err.text(), "file permission: exec: \"icacls.exe\": executable file not found in %PATH% ");
    EXPECT_FALSE(std::filesystem::exists(cwd.file("ran")));
}
#endif

}  // namespace
}  // namespace quillmere
