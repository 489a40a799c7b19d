// Where install puts an old installed copy that Windows will not let it replace, and how it
// clears those names again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install.h"
#include "paths.h"
#include "platform.h"
#include "test_support.h"

namespace quillmere {
namespace {

using testing::ConfigFolder;

TEST(AsideNames, OnePerUpgradeBesideTheCopy) {
    const std::string copy = joinPath({"Local", "QuillmerePC", "Quillmere-PC-Connect.exe"});
    const std::vector<std::string> names = asideNames(copy);
    ASSERT_EQ(names.size(), 10u);
    EXPECT_EQ(names.front(), copy + ".old");
    EXPECT_EQ(names[1], copy + ".old-1");
    EXPECT_EQ(names.back(), copy + ".old-9");
}

// Each aside name holds nothing ('.'), an old copy that nothing uses any more ('f') or one that
// is still in use ('u': a folder that is not empty, which no file deletion removes, as Windows
// refuses to delete a program file that is still mapped).
TEST(AsideNames, ClearingDeletesTheUnusedAndPicksTheFirstFree) {
    static const struct {
        const char* name;
        std::string names;  // one character per aside name, in their order
        int free;           // the index of the name picked; -1 for none
    } cases[] = {
        {"nothing put aside yet", "..........", 0},
        {"an old copy no longer in use", "f.........", 0},
        {"the first upgrade's copy still in use", "u.........", 1},
        {"the first in use, the second unused", "uf........", 1},
        {"in use with gaps between", "u.u.f.uf..", 1},
        {"unused ones after the free one go too", ".fffffffff", 0},
        {"only the last free", "uuuuuuuuu.", 9},
        {"only the last unused", "uuuuuuuuuf", 9},
        {"every name in use", "uuuuuuuuuu", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigFolder folder("");
        const std::string copy = folder.file("Quillmere-PC-Connect.exe");
        const std::vector<std::string> names = asideNames(copy);
        ASSERT_EQ(names.size(), c.names.size());
        ASSERT_FALSE(testing::writeFile(copy, "the installed copy", 0700));
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (c.names[i] == 'f') {
                ASSERT_FALSE(testing::writeFile(names[i], "old", 0700));
            } else if (c.names[i] == 'u') {
                ASSERT_FALSE(platform::makeDirs(names[i], 0700));
                ASSERT_FALSE(testing::writeFile(joinPath({names[i], "in use"}), "", 0600));
            }
        }

        EXPECT_EQ(clearAside(copy), c.free < 0 ? std::string() : names[static_cast<std::size_t>(c.free)]);
        for (std::size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(!platform::statPath(names[i]), c.names[i] == 'u') << names[i];
        EXPECT_EQ(platform::readFile(copy).value(), "the installed copy");
    }
}

}  // namespace
}  // namespace quillmere
