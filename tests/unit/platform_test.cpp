#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform.h"
#include "platform/launch_system.h"
#include "test_support.h"
#ifdef _WIN32
#include "platform/windows_support.h"
#else
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#endif

namespace quillmere {
namespace {

// Lost connections are skipped at once; a shortage of resources is waited out.
TEST(AcceptErrors, OnlyThoseOfOneConnectionAreSkipped) {
    static const struct {
        int code;
        bool oneConnection;
    } cases[] = {
#ifdef _WIN32
        {WSAECONNABORTED, true},  {WSAECONNRESET, true},        {WSAENOTCONN, true},
        {WSAETIMEDOUT, true},     {WSAENETDOWN, true},          {WSAENETUNREACH, true},
        {WSAEHOSTUNREACH, true},  {WSAEOPNOTSUPP, true},        {ERROR_UNEXP_NET_ERR, true},
        {ERROR_NETNAME_DELETED, true}, {ERROR_CONNECTION_INVALID, true},
        {ERROR_CONNECTION_ABORTED, true},
        {WSAEMFILE, false},       {WSAENOBUFS, false},          {WSAEINVAL, false},
        {ERROR_NOT_ENOUGH_MEMORY, false}, {0, false},
#else
        {ECONNABORTED, true}, {ECONNRESET, true},   {ENOTCONN, true},    {ETIMEDOUT, true},
        {EPROTO, true},       {ENETDOWN, true},     {ENETUNREACH, true}, {EHOSTUNREACH, true},
        {EOPNOTSUPP, true},   {ENONET, true},
        {EMFILE, false},      {ENFILE, false},      {ENOBUFS, false},    {ENOMEM, false},
        {EINVAL, false},      {EBADF, false},       {0, false},
#endif
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::acceptErrorConcernsOneConnection(c.code), c.oneConnection) << c.code;
}

TEST(WindowsCommandLine, QuotedAsCommandLineToArgvWSplits) {
    static const struct {
        std::vector<std::string> argv;
        const char* line;
    } cases[] = {
        {{"icacls.exe", R"(C:\Program Files\EqualizerAPO\config\quillmere-web-gain.txt)", "/grant", "*S-1-5-21-1:(M)"},
         R"(icacls.exe "C:\Program Files\EqualizerAPO\config\quillmere-web-gain.txt" /grant *S-1-5-21-1:(M))"},
        {{"p", ""}, R"(p "")"},
        {{"p", "a\tb"}, "p \"a\tb\""},
        {{"p", R"(say "hi")"}, R"(p "say \"hi\"")"},
        {{"p", R"(a\"b)"}, R"(p a\\\"b)"},
        {{"p", R"(C:\dir with space\)"}, R"(p "C:\dir with space\\")"},
        {{"p", R"(C:\no\space\)"}, R"(p C:\no\space\)"},
        {{"p", R"(\\server\share)"}, R"(p \\server\share)"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::windowsCommandLine(c.argv), c.line);
}

#ifndef _WIN32
// A file that holds more than its size said when it was opened (as one that grows meanwhile) is
// read on to its end, within the limit. Files of /proc are regular files of size 0.
TEST(ReadConfigFile, ReadsOnPastTheSizeSeenAtOpen) {
    const std::string dir = "/proc/" + std::to_string(::getpid());
    std::ifstream in(dir + "/cmdline", std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(expected.size(), 8u);
    EXPECT_EQ(platform::readConfigFile(dir, "cmdline", expected.size()).value(), expected);
    EXPECT_EQ(platform::readConfigFile(dir, "cmdline", expected.size() - 1).error().text(),
              "cmdline is larger than " + std::to_string(expected.size() - 1) + " bytes");
}
#endif

// The reader that keeps config.txt open between reads answers each read with what the name
// leads to then, exactly as a fresh readConfigFile would: the file rewritten in place (longer,
// then shorter), another file renamed over it, the name gone and back, a file over the limit,
// and (POSIX) a link or a FIFO put in its place.
TEST(ConfigFileReader, EachReadIsWhatAFreshReadGives) {
    testing::ConfigFolder folder("first");
    const std::string dir = folder.path();
    const auto replaceWith = [&](const std::string& content) {
        folder.write("other.txt", content);
        std::filesystem::rename(folder.file("other.txt"), folder.file("config.txt"));
    };
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"as made", [] {}},
        {"longer in place", [&] { ASSERT_FALSE(platform::overwriteConfigFile(dir, "config.txt", "a longer second text")); }},
        {"shorter in place", [&] { ASSERT_FALSE(platform::overwriteConfigFile(dir, "config.txt", "3rd")); }},
        {"renamed over", [&] { replaceWith("fourth, another file"); }},
        {"removed", [&] { std::filesystem::remove(folder.file("config.txt")); }},
        {"back", [&] { folder.write("config.txt", "fifth"); }},
        {"over the limit", [&] { replaceWith(std::string(65, 'x')); }},
        {"at the limit in place", [&] { ASSERT_FALSE(platform::overwriteConfigFile(dir, "config.txt", std::string(64, 'y'))); }},
#ifndef _WIN32
        {"a link", [&] {
             folder.write("target.txt", "through a link");
             std::filesystem::remove(folder.file("config.txt"));
             std::filesystem::create_symlink(folder.file("target.txt"), folder.file("config.txt"));
         }},
        {"a FIFO", [&] {
             std::filesystem::remove(folder.file("config.txt"));
             ASSERT_EQ(::mkfifo(folder.file("config.txt").c_str(), 0600), 0);
         }},
        {"a file again", [&] { replaceWith("sixth"); }},
#endif
    };
    platform::ConfigFileReader reader;
    for (const auto& [what, change] : steps) {
        change();
        const auto fresh = platform::readConfigFile(dir, "config.txt", 64);
        const auto kept = reader.read(dir, "config.txt", 64);
        ASSERT_EQ(kept.failed(), fresh.failed()) << what;
        if (fresh.failed())
            EXPECT_EQ(kept.error().text(), fresh.error().text()) << what;
        else
            EXPECT_EQ(*kept, *fresh) << what;
    }
}

}  // namespace
}  // namespace quillmere
