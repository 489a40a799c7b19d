/*
 * Pins down how the preamp already set in an Equalizer APO configuration is found. readConfigLine
 * sorts one line into a kind with a dB value or an include target; otherPreamp starts at
 * config.txt, follows includes in the order they stand, and adds up the preamps that apply to
 * everything. Its result holds the sum, the lines that made it up and a partial flag saying that
 * the sum may not be the whole truth. Most sums are taken over a real folder on disk, because
 * links, file identity and locks matter there; the limits on files and bytes are tested over files
 * held in memory.
 */
#include "eapo_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#ifdef _WIN32
#include "platform/windows_support.h"
#endif

#include "bridge.h"
#include "test_support.h"

namespace quillmere {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using Kind = ConfigLine::Kind;

// A table of lines with the expected reading of each. Kinds that carry no value are checked too: a
// row that leaves out db and target expects 0 and an empty string.
TEST(ConfigLine, EachLineAsEqualizerApoReadsIt) {
    const struct {
        const char* line;
        Kind kind;
        // The default also guards the unclear rows: "Preamp: 1e dB" must yield 0, not the 1 that
        // stands before the broken exponent.
        double db = 0;
        const char* target = "";
    } cases[] = {
        {"Preamp: -6 dB", Kind::preamp, -6},
        {"Preamp:-6dB", Kind::preamp, -6},
        {"Preamp: -6,5 dB", Kind::preamp, -6.5},  // ',' is the decimal point
        {"Preamp: 1,000,5 dB", Kind::preamp, 1},  // every ',' becomes '.': "1.000.5"
        {"Preamp: -6 dB # note", Kind::preamp, -6},
        {"Preamp: -6 whatever follows", Kind::preamp, -6},
        {"Preamp: 1e1 dB", Kind::preamp, 10},
        {"Preamp: -1.5E-1", Kind::preamp, -0.15},
        {"Preamp: +.5 dB", Kind::preamp, 0.5},
        {"Preamp: 3. dB", Kind::preamp, 3},
        {"Preamp: \t -2", Kind::preamp, -2},
        {"Preamp: -2 dB\r", Kind::preamp, -2},
        {"Preamp: -12.345678901234567 dB", Kind::preamp, -12.345678901234567},
        {"Preamp: 1234567890123456789", Kind::preamp, 1234567890123456789.0},
        // The commands are matched exactly, letter case included; a line without ':' is nothing.
        {"preamp: -6 dB", Kind::other},
        {"PREAMP: -6 dB", Kind::other},
        {"Preamp -6 dB", Kind::other},
        {"# Preamp: -6 dB", Kind::other},
        {"#Preamp: -6 dB", Kind::other},
        {"", Kind::other},
        {"GraphicEQ: 25 0; 40 0", Kind::other},
        {"Copy: L=R", Kind::other},
        // Blanks or a byte order mark before the colon: not known, so not guessed at.
        {"Preamp : -6 dB", Kind::unclear},
        {" Preamp: -6 dB", Kind::unclear},
        {"\tPreamp: -6 dB", Kind::unclear},
        {"\xEF\xBB\xBFPreamp: -6 dB", Kind::unclear},
        // Values that are no number, or that a C library might read otherwise.
        {"Preamp: loud", Kind::unclear},
        {"Preamp:", Kind::unclear},
        {"Preamp: .", Kind::unclear},
        {"Preamp: --1 dB", Kind::unclear},
        {"Preamp: - 1 dB", Kind::unclear},
        {"Preamp: 0x10 dB", Kind::unclear},
        {"Preamp: inf dB", Kind::unclear},
        {"Preamp: nan", Kind::unclear},
        {"Preamp: 1e dB", Kind::unclear},
        {"Preamp: 1e+ dB", Kind::unclear},
        {"Preamp: 1e999 dB", Kind::unclear},
        {"Include: a.txt", Kind::include, 0, "a.txt"},
        {"Include:  sub\\b.txt \r", Kind::include, 0, "sub\\b.txt"},
        {"include: a.txt", Kind::other},
        {"Include : a.txt", Kind::unclear},
        {"Device: all", Kind::other},
        {"Device: ALL", Kind::other},
        {"Device: Speakers Realtek", Kind::narrowing},
        {"device: Speakers", Kind::other},
        {"Device : Speakers", Kind::unclearNarrowing},
        {"Channel: all", Kind::other},
        {"Channel: L R", Kind::narrowing},
        {"Stage: post-mix", Kind::other},
        {"Stage: pre-mix post-mix", Kind::other},
        {"Stage: capture", Kind::narrowing},
        {"Stage: capture, post-mix", Kind::other},
        {"If: sampleRate == 48000", Kind::narrowing},
        {" If: sampleRate == 48000", Kind::unclearNarrowing},
        {"if: x", Kind::other},
        {"EndIf:", Kind::other},
    };
    for (const auto& c : cases) {
        // Puts the line under test into each failure message, since the expectations below are
        // shared by all rows.
        SCOPED_TRACE(c.line);
        const ConfigLine read = readConfigLine(c.line);
        EXPECT_EQ(read.kind, c.kind);
        EXPECT_EQ(read.db, c.db);  // exactly: the nearest double, as a C library's reading gives
        EXPECT_EQ(read.target, c.target);
    }
}

// Equalizer APO's config.txt as its installer writes it, with our hook block appended.
const std::string shippedConfig =
    "Preamp: -6 dB\r\n"
    "Include: example.txt\r\n"
    "GraphicEQ: 25 0; 40 0; 63 0; 100 0; 160 0; 250 0; 400 0; 630 0; 1000 0; 1600 0; 2500 0; 4000 0; "
    "6300 0; 10000 0; 16000 0\r\n"
    "\r\n# Quillmere PC bridge BEGIN\r\nStage: post-mix\r\nDevice: all\r\nChannel: all\r\n"
    "Include: quillmere-web-gain.txt\r\n# Quillmere PC bridge END\r\n";
// Has filter gains of -10 and 5 dB but no Preamp line, so including it must leave the sum at the
// -6 dB of config.txt.
const std::string shippedExample =
    "# This is an example of a configuration file with filters and a preamp-free setting\r\n"
    "Filter: ON PK Fc 50 Hz Gain -10 dB Q 2.50\r\n"
    "Filter: ON PK Fc 100 Hz Gain 5 dB Q 3.00\r\n";

// One file to be written below the config folder. The name is relative to that folder, with '/'
// between its parts, and the text carries its own line ends, so rows can mix "\n" and "\r\n".
struct File {
    std::string name, text;
};

// Makes length + 1 files, config.txt among them. chain(2) gives config.txt, f1.txt with a preamp
// and an include of f2.txt, and f2.txt with a preamp alone: a sum of -2 dB if all of it is read.
std::vector<File> chain(int length) {
    // config.txt includes f1.txt, which includes f2.txt, ... each with Preamp: -1 dB.
    std::vector<File> files{{"config.txt", "Include: f1.txt\n"}};
    for (int i = 1; i <= length; ++i) {
        std::string text = "Preamp: -1 dB\n";
        // The last file includes nothing. An include of a missing file there would make the sum
        // partial for a reason other than depth.
        if (i < length) text += "Include: f" + std::to_string(i + 1) + ".txt\n";
        files.push_back({"f" + std::to_string(i) + ".txt", text});
    }
    return files;
}

// Writes the files of one row, making the folders they need first: "sub/b.txt" could not be
// written without "sub". A folder that already exists is no error.
void put(const ConfigFolder& folder, const std::vector<File>& files) {
    for (const File& f : files) {
        fs::create_directories(fs::path(folder.file(f.name)).parent_path());
        folder.write(f.name, f.text);
    }
}

// Turns the counted lines into plain strings, in the order they were counted, so that one
// comparison checks file, text and order and a failure prints readably.
std::vector<std::string> counted(const OtherPreamp& sum) {
    std::vector<std::string> lines;
    for (const PreampLine& line : sum.lines) lines.push_back(line.file + "|" + line.text);
    return lines;
}

// Each row is a set of files with the expected sum. Includes are taken where they stand: in the
// nested row a.txt gives -2.5, sub/b.txt +0.5 and sub/c.txt -1 before config.txt adds its own -1,
// which makes -4. The -20 dB in the outer c.txt must stay out, because "c.txt" is looked up beside
// sub/b.txt.
TEST(OtherPreamp, SumsWhatAppliesEverywhere) {
    const struct {
        const char* what;
        std::vector<File> files;  // config.txt first
        // The sum of the lines that count. After a narrowing line nothing more is added, not even
        // past "Device: all": the row with -2, -10 and -3 dB expects -2.
        double db;
        // True where something that might bear on the sum was left out: a missing, repeated or
        // refused include, an unclear line, or whatever follows a narrowing one. Comments, filters
        // and other known commands leave it false.
        bool partial;
        std::vector<std::string> counted;  // "<file>|<line>" of the lines that counted, when given
    } cases[] = {
        {"shipped config.txt and example.txt",
         {{"config.txt", shippedConfig}, {"example.txt", shippedExample}, {"quillmere-web-gain.txt", gainFileText(200)}},
         -6, false, {"config.txt|Preamp: -6 dB"}},
        {"shipped config.txt without example.txt", {{"config.txt", shippedConfig}}, -6, true, {"config.txt|Preamp: -6 dB"}},
        {"nested includes, relative to the including file",
         {{"config.txt", "Include: a.txt\nPreamp: -1 dB\n"},
          {"a.txt", "Preamp:-2.5dB\r\nInclude: sub\\b.txt\r\n"},
          {"sub/b.txt", "Preamp: +0.5 dB\nInclude: c.txt\n"},
          {"sub/c.txt", "Preamp: -1\n"},
          {"c.txt", "Preamp: -20 dB\n"}},
         -4, false,
         {"a.txt|Preamp:-2.5dB", "sub/b.txt|Preamp: +0.5 dB", "sub/c.txt|Preamp: -1", "config.txt|Preamp: -1 dB"}},
        {"commands in another letter case are nothing",
         {{"config.txt", "preamp: -6 dB\ninclude: a.txt\ndevice: Speakers\nPreamp: -1 dB\n"}, {"a.txt", "Preamp: -20 dB\n"}},
         -1, false, {"config.txt|Preamp: -1 dB"}},
        {"values as Equalizer APO reads them",
         {{"config.txt", "Preamp: -6,5 dB\nPreamp: 1e1 dB # ten\nPreamp: -1 dB\n"}}, 2.5, false, {}},
        {"a value that is not read", {{"config.txt", "Preamp: loud\nPreamp: -1 dB\n"}}, -1, true, {"config.txt|Preamp: -1 dB"}},
        {"a byte order mark", {{"config.txt", "\xEF\xBB\xBF# comment\r\nPreamp: -1 dB\r\n"}}, -1, true, {}},
        {"a byte order mark before a command", {{"config.txt", "\xEF\xBB\xBFPreamp: -6 dB\r\nPreamp: -1 dB\r\n"}}, -1, true,
         {"config.txt|Preamp: -1 dB"}},
        {"comments and other commands",
         {{"config.txt", "# Preamp: -20 dB\nFilter: ON PK Fc 50 Hz Gain -10 dB Q 2\nPreamp -3 dB\nCopy: L=R\n"
                         "Device: all\nChannel: ALL\nStage: pre-mix post-mix\nPreamp: -2 dB\n"}},
         -2, false, {"config.txt|Preamp: -2 dB"}},
        {"a loop of includes",
         {{"config.txt", "Include: a.txt\nPreamp: -1 dB\n"},
          {"a.txt", "Preamp: -3 dB\nInclude: b.txt\n"},
          {"b.txt", "Include: a.txt\nInclude: config.txt\nPreamp: -0.25 dB\n"}},
         -4.25, true, {"a.txt|Preamp: -3 dB", "b.txt|Preamp: -0.25 dB", "config.txt|Preamp: -1 dB"}},
        {"a device line narrows",
         {{"config.txt", "Preamp: -2 dB\nDevice: Speakers Realtek\nPreamp: -10 dB\nDevice: all\nPreamp: -3 dB\n"}},
         -2, true, {"config.txt|Preamp: -2 dB"}},
        {"a device line with a blank before its colon ends the sum too",
         {{"config.txt", "Preamp: -2 dB\nDevice : Speakers\nPreamp: -10 dB\n"}}, -2, true, {}},
        {"a channel line in an include ends the outer file too",
         {{"config.txt", "Preamp: -1 dB\nInclude: a.txt\nPreamp: -5 dB\n"}, {"a.txt", "Channel: L R\nPreamp: -1 dB\n"}},
         -1, true, {"config.txt|Preamp: -1 dB"}},
        {"capture alone narrows", {{"config.txt", "Stage: capture\nPreamp: -9 dB\n"}}, 0, true, {}},
        {"capture beside post-mix does not", {{"config.txt", "Stage: capture, post-mix\nPreamp: -9 dB\n"}}, -9, false,
         {"config.txt|Preamp: -9 dB"}},
        {"a condition narrows", {{"config.txt", "If: sampleRate == 48000\nPreamp: -9 dB\nEndIf:\n"}}, 0, true, {}},
        {"a missing include", {{"config.txt", "Preamp: -1 dB\nInclude: gone.txt\nPreamp: -2 dB\n"}}, -3, true,
         {"config.txt|Preamp: -1 dB", "config.txt|Preamp: -2 dB"}},
        {"absolute and outside includes are not read",
         {{"config.txt", "Include: C:\\Users\\x\\eq.txt\nInclude: /etc/eq.txt\nInclude: ../eq.txt\n"
                         "Include: \\\\server\\share\\eq.txt\nInclude: sub/../../eq.txt\nInclude: eq.txt:hidden\n"
                         "Preamp: -1 dB\n"},
          {"eq.txt", "Preamp: -30 dB\n"}},
         -1, true, {"config.txt|Preamp: -1 dB"}},
        {"eight includes deep", chain(8), -8, false, {}},
        {"nine includes deep", chain(9), -8, true, {}},
        {"our own gain file does not count, in any letter case",
         {{"config.txt", "Include: Quillmere-Web-Gain.txt\n"}, {"quillmere-web-gain.txt", gainFileText(200)}}, 0,
         false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each row, so that no file is left over from the one before: the second
        // row needs example.txt to be absent, though the first row wrote it.
        ConfigFolder folder;
        put(folder, c.files);
        const OtherPreamp sum = otherPreamp(folder.path());
        // Allows for the rounding of repeated additions, unlike the exact comparison made for
        // single lines.
        EXPECT_DOUBLE_EQ(sum.db, c.db);
        EXPECT_EQ(sum.partial, c.partial);
        // An empty list is ambiguous. With a sum of 0 it is a real expectation that no line
        // counted; with another sum, as in the row of eight includes with -8 dB, it means that the
        // row does not state its lines, and the check is skipped.
        if (!c.counted.empty() || c.db == 0) {
            EXPECT_EQ(counted(sum), c.counted);
        }
    }
}

TEST(OtherPreamp, UnreadableConfigIsPartial) {
    ConfigFolder folder;
    // One byte over the limit, and nothing but line ends. The text itself holds nothing unclear,
    // so the partial flag can come from the size alone.
    folder.write("config.txt", std::string(sumByteLimit + 1, '\n'));
    const OtherPreamp big = otherPreamp(folder.path());
    EXPECT_TRUE(big.partial);
    EXPECT_EQ(big.db, 0);
    // A config.txt that does not exist must not pass for a complete sum of 0 dB either.
    fs::remove(folder.file("config.txt"));
    EXPECT_TRUE(otherPreamp(folder.path()).partial);
}

// Links below the config folder are never followed, wherever they stand in an include's path.
TEST(OtherPreamp, NoLinkIsFollowed) {
    // The second folder lies apart from the config folder and serves as the target of links that
    // lead out of it.
    ConfigFolder folder, outside;
    outside.write("eq.txt", "Preamp: -10 dB\n");
    folder.write("b.txt", "Preamp: -1 dB\n");
    std::string a = "Preamp: -0.001 dB\n";
    std::error_code ec;
    // Stops at the first link that cannot be made, so ec still holds that error after the loop; a
    // further successful call would clear it.
    for (int i = 0; i < 4 && !ec; ++i) {
        a += "Include: d" + std::to_string(i) + "/a.txt\n";
        // The target "." is resolved from where the link stands, so d0/a.txt would be a.txt itself
        // by another path.
        fs::create_directory_symlink(".", folder.file("d" + std::to_string(i)), ec);
    }
    // Has to come before the links further down, which are made without an error code and would
    // throw where links are not allowed.
    if (ec) GTEST_SKIP() << "no links here: " << ec.message();
    // Four links to the folder itself: the line once, not 4 + 16 + 64 + ... times.
    folder.write("a.txt", a);
    folder.write("config.txt", "Include: a.txt\n");
    const OtherPreamp loop = otherPreamp(folder.path());
    // The four refused includes leave their mark in the flag, though the one line that exists was
    // counted.
    EXPECT_TRUE(loop.partial);
    EXPECT_EQ(counted(loop), std::vector<std::string>{"a.txt|Preamp: -0.001 dB"});

    fs::create_directory(folder.file("sub"));
    fs::create_directory_symlink(outside.path(), folder.file("out"));
    fs::create_directory_symlink(outside.path(), folder.file("sub/out"));
    fs::create_symlink(outside.file("eq.txt"), folder.file("eq.txt"));
    const char* const includes[] = {
        "out/eq.txt",      // a link to a folder outside, first in the path
        "sub/out/eq.txt",  // the same further down
        "eq.txt",          // a link to a file outside
        "d0/b.txt",        // a link back into the folder
    };
    // b.txt stands first as a control: its -1 dB shows that config.txt was read and that the
    // refused include costs only itself. Following one of the first three would add the line with
    // -10 dB.
    for (const char* include : includes) {
        SCOPED_TRACE(include);
        folder.write("config.txt", "Include: b.txt\nInclude: " + std::string(include) + "\n");
        const OtherPreamp sum = otherPreamp(folder.path());
        EXPECT_EQ(counted(sum), std::vector<std::string>{"b.txt|Preamp: -1 dB"});
        EXPECT_TRUE(sum.partial);
    }
}

// A file met again by any path counts once.
TEST(OtherPreamp, EachFileCountsOnceByItsIdentity) {
    ConfigFolder folder;
    folder.write("b.txt", "Preamp: -1 dB\n");
    fs::create_directory(folder.file("sub"));
    std::error_code ec;
    // A hard link is a second name for the same file and no symbolic link, so neither comparing
    // paths nor refusing links would reveal the repeat.
    fs::create_hard_link(folder.file("b.txt"), folder.file("sub/b-again.txt"), ec);
    ASSERT_FALSE(ec) << ec.message();
    // The same file by its own name, by a detour through "sub", which has to exist for that, and
    // by its second name.
    for (const char* include : {"b.txt", "./sub/../b.txt", "sub/b-again.txt"}) {
        SCOPED_TRACE(include);
        folder.write("config.txt", "Include: b.txt\nInclude: " + std::string(include) + "\nPreamp: -2 dB\n");
        const OtherPreamp sum = otherPreamp(folder.path());
        // The repeat is skipped but does not end the sum: the -2 dB after it still counts, giving
        // -3 dB and not -4.
        EXPECT_EQ(counted(sum), (std::vector<std::string>{"b.txt|Preamp: -1 dB", "config.txt|Preamp: -2 dB"}));
        EXPECT_TRUE(sum.partial);
    }
}

#ifdef _WIN32
// A file that another program holds without sharing is left out at once, not waited for.
TEST(OtherPreamp, AHeldIncludeIsLeftOut) {
    ConfigFolder folder("Include: held.txt\nPreamp: -1 dB\n");
    folder.write("held.txt", "Preamp: -20 dB\n");
    // The 0 after GENERIC_READ is the share mode: until this handle is closed, other attempts to
    // open the file fail with a sharing violation, even from this process.
    const HANDLE held = CreateFileW(std::filesystem::path(folder.file("held.txt")).wstring().c_str(), GENERIC_READ, 0,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const OtherPreamp sum = otherPreamp(folder.path());
    // Closed before the expectations, since the last of them needs the file readable again and an
    // open handle would also keep it from being deleted.
    CloseHandle(held);
    EXPECT_EQ(counted(sum), std::vector<std::string>{"config.txt|Preamp: -1 dB"});
    EXPECT_TRUE(sum.partial);
    // -20 and -1 dB: with the handle gone the same folder gives the full sum, so the handle alone
    // was the reason for leaving the file out.
    EXPECT_EQ(otherPreamp(folder.path()).db, -21);
}
#endif

// Files from memory, each its own file; what was asked for is kept.
class MemoryFiles final : public ConfigFiles {
public:
    std::map<std::string, std::string> files;
    // Names in the order of asking, config.txt included, whether or not they were found.
    std::vector<std::string> asked;

    // Notes the name before looking it up, so that failed reads are counted as well. A file of
    // exactly limit bytes is still handed out; one byte more is an error.
    Result<platform::FileRead> read(std::string_view name, std::size_t limit) override {
        asked.emplace_back(name);
        const auto found = files.find(std::string(name));
        if (found == files.end()) return Error("open " + std::string(name) + ": missing");
        if (found->second.size() > limit) return Error(platform::largerThan(name, limit));
        // The position in the map serves as the file's identity. It differs for each entry but
        // shifts when a name is added before it, so the map must be filled before the sum is
        // taken.
        return platform::FileRead{found->second, {0, static_cast<std::uint64_t>(std::distance(files.begin(), found))}};
    }
};

TEST(OtherPreamp, AtMost64FilesAnd4MiBInAll) {
    // Builds a config.txt with count includes, each leading to a file with -1 dB. That makes count
    // + 1 files, as config.txt counts towards the limit too.
    const auto includes = [](int count) {
        MemoryFiles m;
        for (int i = 1; i <= count; ++i) {
            m.files["config.txt"] += "Include: f" + std::to_string(i) + ".txt\n";
            m.files["f" + std::to_string(i) + ".txt"] = "Preamp: -1 dB\n";
        }
        return m;
    };
    // 63 includes and config.txt make exactly 64 files: all are read, and the sum of -63 dB is
    // complete.
    MemoryFiles fits = includes(sumFileLimit - 1);
    const OtherPreamp all = otherPreamp(fits);
    EXPECT_EQ(all.db, -(sumFileLimit - 1));
    EXPECT_FALSE(all.partial);
    // With one include more, the 65th file is not even asked for. The sum stays at -63 dB and is
    // marked partial.
    MemoryFiles over = includes(sumFileLimit);
    const OtherPreamp cut = otherPreamp(over);
    EXPECT_EQ(cut.db, -(sumFileLimit - 1));
    EXPECT_TRUE(cut.partial);
    EXPECT_EQ(over.asked.size(), static_cast<std::size_t>(sumFileLimit));

    // Thousands of names that lead nowhere: 64 tries, then the sum ends.
    MemoryFiles missing;
    // Failed reads use up the limit like successful ones: config.txt and 63 missing names. The
    // Preamp line after all the includes is then never reached, hence the sum of 0.
    for (int i = 0; i < 20000; ++i) missing.files["config.txt"] += "Include: gone-" + std::to_string(i) + ".txt\n";
    missing.files["config.txt"] += "Preamp: -1 dB\n";
    const OtherPreamp gone = otherPreamp(missing);
    EXPECT_TRUE(gone.partial);
    EXPECT_EQ(gone.db, 0);
    EXPECT_EQ(missing.asked.size(), static_cast<std::size_t>(sumFileLimit));

    // The bytes: an include that does not fit what is left of 4 MiB is not read.
    MemoryFiles big;
    // The two include lines take 30 bytes, so config.txt is 70 bytes short of the limit. a.txt
    // with its 14 + 50 = 64 bytes fits and leaves 6; b.txt, just as long, does not. The '#'
    // padding is a comment and adds nothing to the sum.
    big.files["config.txt"] = "Include: a.txt\nInclude: b.txt\n" + std::string(sumByteLimit - 100, '#');
    big.files["a.txt"] = "Preamp: -1 dB\n" + std::string(50, '#');
    big.files["b.txt"] = "Preamp: -2 dB\n" + std::string(50, '#');
    const OtherPreamp bytes = otherPreamp(big);
    EXPECT_EQ(bytes.db, -1);
    EXPECT_TRUE(bytes.partial);
}

}  // namespace
}  // namespace quillmere
