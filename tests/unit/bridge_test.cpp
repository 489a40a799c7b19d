/*
 * Checks the bridge's pairing codes and tokens, the text and writing of the gain file, the search
 * for the hook in config.txt, the choice of config folder and the constant-time comparison. Tests
 * that touch the disk make a temporary ConfigFolder, hand its path to newBridge and read back from
 * the same folder what apply left there. Environment variables are changed through ScopedEnv, so
 * one test's folders do not leak into the next. Cases that rely on inodes, file modes or forward
 * slashes are left out on Windows.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <optional>
#include <stdlib.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "bridge.h"
#include "paths.h"
#include "platform.h"
#include "test_support.h"

namespace quillmere {
namespace {

using testing::ConfigFolder;
using testing::ScopedEnv;

// The four bytes are one big-endian number, taken modulo 100,000,000 and padded with zeros to
// eight digits. 0xFFFFFFFF is 4,294,967,295 and leaves 94967295; 0x2A is 42 and gains six zeros.
TEST(PairingCode, BytesAreBigEndianReducedAndPadded) {
    static const struct {
        std::array<std::uint8_t, 4> bytes;
        const char* code;
    } cases[] = {
        {{0x12, 0x34, 0x56, 0x78}, "05419896"},  // 305,419,896, not the little-endian reading
        {{0x00, 0x00, 0x00, 0x00}, "00000000"},
        {{0x05, 0xF5, 0xE1, 0x00}, "00000000"},  // 100,000,000
        {{0x00, 0x00, 0x00, 0x2A}, "00000042"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, "94967295"},
        {{0x05, 0xF5, 0xE0, 0xFF}, "99999999"},
    };
    for (const auto& c : cases) EXPECT_EQ(pairingCode(c.bytes), c.code);
}

TEST(Token, HexDigitsLowerCaseHighNibbleFirst) {
    const std::uint8_t bytes[] = {0xAB, 0x0F, 0x00, 0xF0};
    EXPECT_EQ(hexToken(bytes), "ab0f00f0");
    // Two digits for each byte, so 64 digits carry 32 random bytes.
    const std::string token = randomToken();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(NewBridge, FreshRecordAndIndependentSecrets) {
    auto a = newBridge("dir-a");
    auto b = newBridge("dir-a");
    EXPECT_EQ(a->dir, "dir-a");
    EXPECT_EQ(a->gain, 100);
    EXPECT_EQ(a->attempts, 0);
    EXPECT_FALSE(a->quit);
    EXPECT_FALSE(a->mu.locked());
    ASSERT_EQ(a->code.size(), 8u);
    EXPECT_EQ(a->code.find_first_not_of("0123456789"), std::string::npos);
    // Both records are for the same folder, so the token cannot come from the folder's name. The
    // codes are not compared, as two eight-digit codes can be equal by chance.
    EXPECT_NE(a->token, b->token);
}

// The gain is a percentage and the line holds 20 * log10(gain / 100) with four decimals: 200 gives
// 20 * 0.30103 = 6.0206, and 100 gives 0.0000. Every line ends in CR LF, the last one too.
TEST(GainFile, ExactBytesForWorkedValues) {
    static const struct {
        std::int64_t gain;
        const char* line;
    } cases[] = {
        {100, "Preamp: 0.0000 dB"}, {101, "Preamp: 0.0864 dB"}, {110, "Preamp: 0.8279 dB"},
        {125, "Preamp: 1.9382 dB"}, {150, "Preamp: 3.5218 dB"}, {175, "Preamp: 4.8608 dB"},
        {199, "Preamp: 5.9771 dB"}, {200, "Preamp: 6.0206 dB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gainFileText(c.gain),
                  std::string("# Quillmere PC bridge\r\nStage: post-mix\r\nDevice: all\r\n"
                              "Channel: all\r\n") +
                      c.line + "\r\n");
}

// The hook is found as plain text, not by parsing lines, so a commented-out directive or one with
// letters glued to either side still counts. Case is folded, but the characters must otherwise
// match exactly: a second space or a stray byte inside the name breaks the match.
TEST(Configured, DirectiveAnywhereInAnyCase) {
    static const struct {
        const char* config;
        bool hooked;
    } cases[] = {
        {"Include: quillmere-web-gain.txt\r\n", true},
        {"INCLUDE: QUILLMERE-WEB-GAIN.TXT", true},
        {"# Include: quillmere-web-gain.txt\n", true},
        {"Preamp: 1 dB\nxxInclude: quillmere-web-gain.txtyy", true},
        {"\xC4\xB0nclude: quillmere-web-gain.txt", true},  // U+0130 lower-cases to i
        {"Include: quillmere-web-gain.tx", false},
        {"Include:  quillmere-web-gain.txt", false},
        {"Include: quillmere\xFF-web-gain.txt", false},
        {"", false},
        // UTF-16 LE: a zero byte beside every ASCII character.
        {"I\0n\0c\0l\0u\0d\0e\0", false},
    };
    for (const auto& c : cases) {
        ConfigFolder folder(c.config);
        auto b = newBridge(folder.path());
        EXPECT_EQ(b->configured(), c.hooked) << c.config;
    }
    // With config.txt gone the answer is a plain false, not a failure the caller must handle.
    ConfigFolder folder;
    std::filesystem::remove(folder.file("config.txt"));
    EXPECT_FALSE(newBridge(folder.path())->configured());
}

// config.txt is read on every request: up to 4 MiB, a byte more is refused without the rest read.
TEST(Configured, ConfigUpTo4MiB) {
    const std::string hook = "\r\nInclude: quillmere-web-gain.txt\r\n";
    // The hook fills the last bytes of the file, so it is found only when the whole file was read.
    // One byte over the limit turns the read into an error, and hooked then answers false although
    // the directive is there.
    for (std::size_t size : {configLimit, configLimit + 1}) {
        ConfigFolder folder(std::string(size - hook.size(), '#') + hook);
        auto content = readConfig(folder.path());
        EXPECT_EQ(hooked(folder.path()), size == configLimit) << size;
        if (size == configLimit)
            EXPECT_EQ(content.value().size(), size);
        else
            EXPECT_EQ(content.error().text(), "config.txt is larger than 4 MiB");
    }
}

TEST(Apply, RangeFirstThenDirectiveThenWrite) {
    ConfigFolder unhooked("Device: all\r\n");
    auto b = newBridge(unhooked.path());
    // The folder has no hook either, so getting the range text shows that the range is checked
    // first. 99 and 201 lie just outside the two bounds.
    for (std::int64_t g : {99, 201, 0, -5})
        EXPECT_EQ(b->apply(g).text(), "gain must be between 100 and 200");
    // 150 passes the range check and stops at the missing hook, before a file is created or the
    // stored gain changes.
    EXPECT_EQ(b->apply(150).text(), "Equalizer APO connection missing; run installer again");
    EXPECT_FALSE(std::filesystem::exists(unhooked.file("quillmere-web-gain.txt")));
    EXPECT_EQ(b->gain, 100);

    ConfigFolder hooked;
    auto h = newBridge(hooked.path());
    // apply returns an Error that is true when something failed, so EXPECT_FALSE here means
    // success.
    EXPECT_FALSE(h->apply(200));
    EXPECT_EQ(h->gain, 200);
    const std::string first = hooked.read("quillmere-web-gain.txt");
    EXPECT_EQ(first, gainFileText(200));
    // Applying the gain already in force succeeds too and leaves the same bytes.
    EXPECT_FALSE(h->apply(200));
    EXPECT_EQ(hooked.read("quillmere-web-gain.txt"), first);
}

TEST(Apply, FailedWriteKeepsGainAndReportsTheFile) {
    ConfigFolder folder;
    auto b = newBridge(folder.path());
    ASSERT_FALSE(b->apply(130));
    // A folder where the gain file should be makes the open fail.
    std::filesystem::remove(folder.file("quillmere-web-gain.txt"));
    std::filesystem::create_directory(folder.file("quillmere-web-gain.txt"));
    // The stored gain may change only once the write has succeeded: 130 must survive the failed
    // 150, or the bridge would report a gain that the file does not hold.
    Error err = b->apply(150);
    ASSERT_TRUE(err);
    // rfind with position 0 tests for a prefix. What follows the path is the system's own message,
    // which differs between platforms.
    EXPECT_EQ(err.text().rfind("open " + joinPath({folder.path(), "quillmere-web-gain.txt"}) + ": ", 0), 0u)
        << err.text();
    EXPECT_EQ(b->gain, 130);
}

// Equalizer APO re-reads the gain file whenever it changes: it must never find it empty or
// cut short, and a file made longer by hand ends with the new text.
TEST(Apply, ReadersNeverSeeAnEmptyOrShortFile) {
    ConfigFolder folder;
    // A gain file is 86 bytes long, so without cutting the file 214 of these 300 would stay behind
    // the new text.
    folder.write("quillmere-web-gain.txt", std::string(300, '#'));
    auto b = newBridge(folder.path());
    ASSERT_FALSE(b->apply(100));
    EXPECT_EQ(folder.read("quillmere-web-gain.txt"), gainFileText(100));

    std::atomic<bool> writing = true;
    std::atomic<int> reads = 0;
    std::string odd;  // the first content of another length than a gain file's
    std::thread reader([&] {
        while (writing) {
            std::ifstream in(folder.file("quillmere-web-gain.txt"), std::ios::binary);
            const std::string content{std::istreambuf_iterator<char>(in), {}};
            // Every gain from 100 to 200 has one digit before the point and four after it, so all
            // gain files are equally long and another length means an empty or partial one. A
            // failed open reads as empty too, hence the is_open test.
            if (in.is_open() && content.size() != gainFileText(100).size() && odd.empty())
                odd = "read " + std::to_string(content.size()) + " bytes: " + content;
            ++reads;
        }
    });
    // The loop ends after 2000 writes or two seconds, whichever comes first, so a slow disk cannot
    // hold up the run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < until; ++i)
        ASSERT_FALSE(b->apply(i % 2 ? 110 : 190));
    writing = false;
    // odd is a plain string that the reader thread writes, so it may be read only after the join.
    reader.join();
    EXPECT_EQ(odd, "");
    // An empty odd proves nothing unless the reader got at least one turn.
    EXPECT_GT(reads.load(), 0);
}

#ifndef _WIN32
// An unchanged inode shows that the second write went into the existing file instead of renaming a
// new one over it, so whoever has the file open still sees the new text. Mode 0600 lets only the
// owner read and write it.
TEST(Apply, RewritesInPlace) {
    ConfigFolder folder;
    auto b = newBridge(folder.path());
    ASSERT_FALSE(b->apply(110));
    struct stat st1{}, st2{};
    ::stat(folder.file("quillmere-web-gain.txt").c_str(), &st1);
    ASSERT_FALSE(b->apply(190));
    ::stat(folder.file("quillmere-web-gain.txt").c_str(), &st2);
    EXPECT_EQ(st1.st_ino, st2.st_ino);
    EXPECT_EQ(st1.st_mode & 0777, 0600u);
}

TEST(ConfigDir, FromProgramFilesOrItsDefault) {
    ConfigFolder root("");
    const std::string programs = root.path();
    std::filesystem::create_directories(programs + "/EqualizerAPO/config");
    {
        std::ofstream(programs + "/EqualizerAPO/config/config.txt") << "x";
    }
    // The two trailing slashes must not show up in the folder that configDir returns.
    const ScopedEnv programFiles("ProgramFiles", programs + "//");
    auto found = configDir();
    ASSERT_FALSE(found.failed()) << found.error().text();
    EXPECT_EQ(*found, programs + "/EqualizerAPO/config");

    programFiles.set(programs + "/missing");
    found = configDir();
    EXPECT_EQ(found.error().text(),
              "Equalizer APO 기본 설정을 찾지 못했습니다. Equalizer APO 설치 및 출력 장치 선택을 "
              "먼저 확인하세요.");
}
#endif

// Sets an environment variable for the life of a test and then puts the old value back
// (an empty old value is removed).
TEST(ConfigDir, RecordedFolderFirstThenProgramFiles) {
    ConfigFolder root("");
    const std::string programs = joinPath({root.path(), "programs"});
    const std::string programsConfig = joinPath({programs, "EqualizerAPO", "config"});
    const std::string recorded = joinPath({root.path(), "recorded"});
    const std::string bare = joinPath({root.path(), "bare"});
    std::filesystem::create_directories(programsConfig);
    std::filesystem::create_directories(recorded);
    std::filesystem::create_directories(bare);
    std::ofstream(joinPath({programsConfig, "config.txt"})) << "x";
    std::ofstream(joinPath({recorded, "config.txt"})) << "x";
    const std::string sep(1, pathSeparator);
    const std::string missing =
        "Equalizer APO 기본 설정을 찾지 못했습니다. Equalizer APO 설치 및 출력 장치 선택을 먼저 확인하세요.";

    // A recorded folder wins only if it exists, is a folder and holds config.txt; otherwise the
    // search goes on to ProgramFiles. When both fail, the error is the same whatever was recorded.
    // The "cleaned" row adds a "." part and doubled separators, which must be gone from the
    // result.
    const struct {
        const char* name;
        std::optional<std::string> registered;
        bool programFilesHolds;  // ProgramFiles\EqualizerAPO\config\config.txt exists
        std::string dir;         // expected folder, or "" for the error
    } cases[] = {
        {"nothing recorded", std::nullopt, true, programsConfig},
        {"empty value", "", true, programsConfig},
        {"a missing folder", joinPath({root.path(), "missing"}), true, programsConfig},
        {"a file", joinPath({recorded, "config.txt"}), true, programsConfig},
        {"a folder without config.txt", bare, true, programsConfig},
        {"a folder with config.txt wins", recorded, true, recorded},
        {"cleaned", recorded + sep + "." + sep + sep, true, recorded},
        {"recorded folder alone", recorded, false, recorded},
        {"a folder without config.txt, nothing else", bare, false, ""},
        {"nothing recorded, nothing else", std::nullopt, false, ""},
    };
    for (const auto& c : cases) {
        // Made anew for each row, so the old value is back before the next row sets its own.
        const ScopedEnv env("ProgramFiles", c.programFilesHolds ? programs : joinPath({root.path(), "none"}));
        const auto found = configDir(c.registered);
        EXPECT_EQ(found.failed(), c.dir.empty()) << c.name;
        if (found.failed())
            EXPECT_EQ(found.error().text(), missing) << c.name;
        else
            EXPECT_EQ(*found, c.dir) << c.name;
    }
}

TEST(ConstantTime, EqualOnlyForSameBytes) {
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(constantTimeEquals("abc", "ab"));
    EXPECT_FALSE(constantTimeEquals("abc", "Abc"));
    // Compared eight bytes at a time and then byte by byte: a difference anywhere counts.
    const std::string token = "Bearer " + std::string(64, 'a');
    // The token is 7 + 64 = 71 bytes: eight blocks of eight and seven single bytes. Changing each
    // position in turn therefore reaches both ways of comparing.
    for (std::size_t i = 0; i < token.size(); ++i) {
        std::string other = token;
        // Flips the lowest bit only, the smallest difference a byte can have.
        other[i] ^= 0x01;
        EXPECT_FALSE(constantTimeEquals(token, other)) << i;
    }
    // The copy has its own storage, so equality must come from the content and not from the
    // address.
    EXPECT_TRUE(constantTimeEquals(token, std::string(token)));
}

}  // namespace
}  // namespace quillmere
