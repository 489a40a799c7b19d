/*
 * Checks how paths are cleaned, joined and classed as absolute, purely as text. The separator is
 * passed in, so the Windows and POSIX rules are both tested on whichever system runs them. Joined
 * paths come out in the form cleanPath gives, except that joining nothing stays empty.
 */
#include <gtest/gtest.h>

#include "paths.h"

namespace quillmere {
namespace {

TEST(CleanPath, WindowsStyle) {
    // Either slash is read and a backslash written. A ".." cannot climb above a drive root or a
    // share, but stays at the front of a relative path: in ..\a\..\..\b the second ".." cancels a
    // and the third remains, giving ..\..\b. "C:" gains a dot because it means the current folder
    // of that drive, not its root.
    static const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {R"(C:\Program Files\EqualizerAPO\config)", R"(C:\Program Files\EqualizerAPO\config)"},
        {R"(C:\Program Files\\EqualizerAPO\config\)", R"(C:\Program Files\EqualizerAPO\config)"},
        {"C:/Program Files/EqualizerAPO/./config", R"(C:\Program Files\EqualizerAPO\config)"},
        {R"(C:\a\b\..\c)", R"(C:\a\c)"},
        {R"(C:\..\a)", R"(C:\a)"},
        {R"(C:\)", R"(C:\)"},
        {"C:", "C:."},
        {R"(\\server\share\a\..\b)", R"(\\server\share\b)"},
        {R"(..\a\..\..\b)", R"(..\..\b)"},
        {"QuillmerePC", "QuillmerePC"},
        {"", "."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cleanPath(c.in, '\\'), c.out) << c.in;
        EXPECT_EQ(cleanPath(c.out, '\\'), c.out) << c.out;  // a clean path comes back as it is
    }
}

TEST(CleanPath, PosixStyle) {
    // A relative path that cancels out entirely becomes ".", not an empty text.
    static const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/opt//EqualizerAPO/config/", "/opt/EqualizerAPO/config"},
        {"/a/./b/../c", "/a/c"},
        {"/../a", "/a"},
        {"a/..", "."},
        {"../../x", "../../x"},
        {"/", "/"},
        {R"(a\b)", R"(a\b)"},  // a backslash is an ordinary character here
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cleanPath(c.in, '/'), c.out) << c.in;
        EXPECT_EQ(cleanPath(c.out, '/'), c.out) << c.out;
    }
}

TEST(JoinPath, SkipsEmptyPartsAndCleans) {
    EXPECT_EQ(joinPath({R"(C:\Program Files\)", "EqualizerAPO", "config"}, '\\'),
              R"(C:\Program Files\EqualizerAPO\config)");
    EXPECT_EQ(joinPath({R"(C:\Users\demo\AppData\Local)", "QuillmerePC"}, '\\'),
              R"(C:\Users\demo\AppData\Local\QuillmerePC)");
    // A skipped empty part adds no separator; \QuillmerePC would point at the root of the current
    // drive instead.
    EXPECT_EQ(joinPath({"", "QuillmerePC"}, '\\'), "QuillmerePC");
    // Unlike cleanPath, which turns an empty path into ".", joining only empty parts gives an
    // empty text.
    EXPECT_EQ(joinPath({"", ""}, '/'), "");
    EXPECT_EQ(joinPath({"/opt/EqualizerAPO/config/", "config.txt"}, '/'), "/opt/EqualizerAPO/config/config.txt");
    // Cleaning runs across the joined parts, so a ".." in a later part removes a folder from an
    // earlier one.
    EXPECT_EQ(joinPath({"/opt/EqualizerAPO/config", "../config.txt"}, '/'), "/opt/EqualizerAPO/config.txt");
    EXPECT_EQ(joinPath({"/opt/EqualizerAPO/config", "config.txt"}, '/'), "/opt/EqualizerAPO/config/config.txt");
}

TEST(IsAbsolutePath, OnlyPathsThatNoCurrentFolderChanges) {
    // With a backslash as separator, a path needs a drive and a slash, or a server and a share.
    // With "/", a leading slash decides, so C:\x is just a relative name.
    static const struct {
        const char* path;
        char separator;
        bool absolute;
    } cases[] = {
        {R"(C:\Users\a\AppData\Local)", '\\', true},
        {"c:/Users", '\\', true},
        {R"(\\server\share\Local)", '\\', true},
        {"C:", '\\', false},        // the current folder of drive C
        {"C:Local", '\\', false},   // likewise
        {R"(\Users)", '\\', false},  // the current drive's root
        {R"(\\server)", '\\', false},
        {"AppData", '\\', false},
        {"", '\\', false},
        {"/home/a/.local", '/', true},
        {"home/a", '/', false},
        {R"(C:\x)", '/', false},
        {"", '/', false},
    };
    for (const auto& c : cases) EXPECT_EQ(isAbsolutePath(c.path, c.separator), c.absolute) << c.path;
}

}  // namespace
}  // namespace quillmere
