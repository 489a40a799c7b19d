#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform.h"
#include "platform/launch_system.h"
#ifdef _WIN32
#include "platform/windows_support.h"
#else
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

}  // namespace
}  // namespace quillmere
