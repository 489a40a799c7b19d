// Windows platform layer, run under Wine in the cross build: command-line quoting against the
// system's own parser, child processes through a probe program, files, and text conversion.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "install.h"
#include "platform.h"
#include "test_support.h"
#include "platform/launch_system.h"
#include "platform/windows_support.h"

#include <dpapi.h>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using platform::ChildOutcome;
using testing::ScopedEnv;

// One set of arguments, run both through the system's parser and through a real child process.
struct ArgsCase {
    const char* name;
    std::vector<std::string> args;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

const ArgsCase argsCases[] = {
    {"plain", {"abc", "-NoProfile"}},
    {"empty", {""}},
    {"emptyBetween", {"a", "", "b"}},
    {"space", {"a b"}},
    {"tab", {"a\tb"}},
    {"embeddedQuote", {"say \"hi\"", "\"", "x\"y"}},
    {"backslashesBeforeQuote", {"a\\\\\"b", "\\\"", "c d\\\"e"}},
    {"trailingBackslashesSpaced", {"C:\\Program Files\\", "a b\\\\"}},
    {"trailingBackslashPlain", {"C:\\dir\\", "\\"}},
    {"unc", {"\\\\server\\share\\file.txt", "\\\\server\\share name\\"}},
    {"pathWithSpaces",
     {"C:\\Program Files\\EqualizerAPO\\config\\quillmere-web-gain.txt", "/grant", "*S-1-5-21-1-2-3-1001:(M)"}},
    {"nonAscii", {"퀼미어 PC 연결.lnk", "ü", "😀"}},
};

// A loaded library, freed once; the program itself keeps the few it loads for good.
struct ModuleTraits {
    using Type = HMODULE;
    // LoadLibraryW gives null on failure, not INVALID_HANDLE_VALUE, so null is what marks a Module
    // as empty.
    static Type invalid() { return nullptr; }
    static bool close(Type h) { return FreeLibrary(h) != 0; }
};
using Module = win::UniqueHandle<ModuleTraits>;

std::vector<std::string> systemSplit(const std::string& line) {
    // Loaded here only: the program itself must not depend on shell32.
    using CommandLineToArgvFn = LPWSTR*(WINAPI*)(LPCWSTR, int*);
    const Module shell32(LoadLibraryW(L"shell32.dll"));
    // Gives back a list that no case expects, so the comparison fails with a readable reason.
    if (!shell32) return {"<no shell32>"};
    // The step through void (*)() keeps the compiler quiet about a cast between unrelated function
    // types.
    const auto split = reinterpret_cast<CommandLineToArgvFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(shell32.get(), "CommandLineToArgvW")));
    int count = 0;
    const std::wstring wide = win::widen(line);
    LPWSTR* argv = split(wide.c_str(), &count);
    // CommandLineToArgvW returns the pointers and their strings as one block that LocalFree
    // releases. It is freed on return, after the loop has copied each string into out.
    const win::LocalMemory owner(argv);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(win::narrow(argv[i]));
    return out;
}

// Reads parts that each end with a zero byte, so empty arguments are kept: "a\0\0b\0" gives "a",
// "" and "b", and start ends up at 5, the size. Text after the last zero byte would leave start
// below the size and fail the check.
std::vector<std::string> splitAtNul(const std::string& output) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (auto end = output.find('\0'); end != std::string::npos; end = output.find('\0', start)) {
        parts.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(start, output.size()) << "output not NUL-ended";
    return parts;
}

// Cuts off the last backslash as well. A path without any backslash comes back unchanged.
std::string folderOf(const std::string& path) { return path.substr(0, path.find_last_of('\\')); }


// Runs the probe (built beside this test) through PATH; restores PATH and the current folder.
class ChildTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto self = platform::executablePath();
        // The path is taken out of the result on the next line, and a fatal failure in SetUp keeps
        // the test body from running.
        ASSERT_FALSE(self.failed()) << self.error().text();
        probeFolder = folderOf(*self);
        probePath = probeFolder + "\\child-probe.exe";
        ASSERT_FALSE(platform::statPath(probePath)) << "child-probe.exe must be built beside the tests";
        // Read before PATH is changed, because some tests need the value without the folder of the
        // probe.
        savedPath = platform::getEnv("PATH");
        savedFolder = fs::current_path();
        // The probe's folder goes first, so that this probe wins over another program of the same
        // name further along PATH.
        path.emplace("PATH", probeFolder + ";" + savedPath);
    }
    void TearDown() override {
        path.reset();
        fs::current_path(savedFolder);
    }

    // Gives the bare file name on purpose, so that the search through PATH is part of what is
    // tested.
    static ChildOutcome probe(const std::vector<std::string>& args) { return platform::runChild("child-probe.exe", args); }

    std::string probeFolder, probePath, savedPath;
    // Optional, so that PATH can be changed in SetUp and put back in TearDown. In between, tests
    // set other values through it.
    std::optional<ScopedEnv> path;
    fs::path savedFolder;
};

// Needs no child process, so it goes without the changes that ChildTest makes to PATH.
class ArgsTest : public ::testing::TestWithParam<ArgsCase> {};
// ChildTest already derives from ::testing::Test, and so does TestWithParam. WithParamInterface
// adds just the parameter and avoids having that base twice.
class ChildArgsTest : public ChildTest, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(ArgsTest, CommandLineToArgvWGivesTheArgumentsBack) {
    // A program name has to come first, since CommandLineToArgvW reads the first item by simpler
    // rules than the rest. The arguments under test therefore start at the second place.
    std::vector<std::string> argv{"icacls.exe"};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    const std::string line = platform::windowsCommandLine(argv);
    EXPECT_EQ(systemSplit(line), argv) << line;
}

TEST_P(ChildArgsTest, ChildSeesTheArgumentsGiven) {
    // The leading "args" tells the probe what to do and is not part of what it prints, so the
    // output is compared with the case's own arguments.
    std::vector<std::string> args{"args"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const ChildOutcome outcome = probe(args);
    ASSERT_EQ(outcome.kind, ChildOutcome::Kind::exited);
    EXPECT_EQ(outcome.status, 0u);
    EXPECT_EQ(splitAtNul(outcome.output), GetParam().args);
}

// GoogleTest accepts only letters, digits and underscores in these names and wants each to be
// unique, so a new case needs a name without spaces.
const auto caseName = [](const ::testing::TestParamInfo<ArgsCase>& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Quoting, ArgsTest, ::testing::ValuesIn(argsCases), caseName);
INSTANTIATE_TEST_SUITE_P(Quoting, ChildArgsTest, ::testing::ValuesIn(argsCases), caseName);

TEST_F(ChildTest, ExitStatusComesBackWhole) {
    // 65536 would turn into 0 if the status were cut to 16 bits, and 0xC0000005, the status of an
    // access violation, does not fit into a signed 32-bit number.
    for (const std::uint32_t status : {0u, 1u, 255u, 65535u, 65536u, 0xC0000005u}) {
        const ChildOutcome outcome = probe({"exit", std::to_string(status)});
        EXPECT_EQ(outcome.kind, ChildOutcome::Kind::exited) << status;
        EXPECT_EQ(outcome.status, status);
    }
}

// With two pipes the texts could each arrive whole, but the order between them would be lost.
TEST_F(ChildTest, OutputAndErrorShareOnePipeInOrder) {
    EXPECT_EQ(probe({"interleave"}).output, "out1err1out2");
}

TEST_F(ChildTest, OutputFarLargerThanThePipeIsReadWhole) {
    // 8u << 20 is 8388608 bytes. A child that fills its pipe stops until somebody reads, so a
    // parent that waited for the exit first and read later would hang together with it.
    const std::size_t size = 8u << 20;
    const ChildOutcome outcome = probe({"flood", std::to_string(size)});
    ASSERT_EQ(outcome.kind, ChildOutcome::Kind::exited);
    EXPECT_EQ(outcome.status, 0u);
    ASSERT_EQ(outcome.output.size(), size + 3);
    // The first byte that is not an x sits right behind the flood, so none was lost or changed on
    // the way, and the 3 bytes left over are "end".
    EXPECT_EQ(outcome.output.find_first_not_of('x'), size);
    EXPECT_EQ(outcome.output.substr(size), "end");
}

// A child that inherited the input of the tests could wait there for someone to type. The null
// device is at its end at once.
TEST_F(ChildTest, InputIsTheNullDevice) { EXPECT_EQ(probe({"stdin"}).output, "0"); }

TEST_F(ChildTest, ProgramOnlyInTheCurrentFolderOrARelativePathEntryIsNotFound) {
    // The probe now lies in the current folder, so each value below that let the search fall back
    // to that folder, through an empty or a relative entry, would find it.
    fs::current_path(win::widen(probeFolder));
    for (const std::string& value : {std::string(), std::string("."), std::string(".\\"), std::string("tests"),
                                    savedPath, ";;" + savedPath}) {
        path->set(value);
        // notFound, and not startFailed: the search itself came to nothing, before any start was
        // tried.
        EXPECT_EQ(probe({"exit", "0"}).kind, ChildOutcome::Kind::notFound) << "PATH=" << value;
    }
    path->set("\"" + probeFolder + "\";" + savedPath);  // quoted entries are allowed
    // A status of its own, to show that this probe really ran.
    EXPECT_EQ(probe({"exit", "4"}).status, 4u);
}

TEST_F(ChildTest, ProgramGivenWithAFolderIsRunAsIs) {
    // Without the probe's folder in PATH, success can come only from the folder in the given path.
    path->set(savedPath);
    const ChildOutcome outcome = platform::runChild(probePath, {"exit", "7"});
    EXPECT_EQ(outcome.kind, ChildOutcome::Kind::exited);
    EXPECT_EQ(outcome.status, 7u);

    const std::string missing = probeFolder + "\\no-such-program.exe";
    const ChildOutcome failed = platform::runChild(missing, {});
    // A name with a folder is not searched for, so a missing file shows up as a failed start with
    // the path and the system's reason, not as notFound.
    EXPECT_EQ(failed.kind, ChildOutcome::Kind::startFailed);
    EXPECT_EQ(failed.failure.path, missing);
    EXPECT_FALSE(failed.failure.systemText.empty());
}

// launch gives back just an Error. Once the program has started, nothing is said about how it
// ends.
TEST_F(ChildTest, LaunchDetachedStartsTheProgramWithoutWaiting) {
    EXPECT_FALSE(launch(probePath, probeFolder));
    const std::string missing = probeFolder + "\\no-such-program.exe";
    const Error error = launch(missing, probeFolder);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.text(), "fork/exec " + missing + ": " + platform::errorText(ERROR_FILE_NOT_FOUND));
}

// The probe started with no arguments writes its current folder to the file that
// QUILLMERE_PROBE_FOLDER_FILE names.
TEST_F(ChildTest, LaunchDetachedStartsInTheGivenFolder) {
    // A space and Korean letters test the conversion of the folder, and the process id keeps two
    // test runs from sharing it.
    const fs::path work = fs::temp_directory_path() / (L"quillmere 작업 " + std::to_wstring(GetCurrentProcessId()));
    const fs::path report = work / L"folder.txt";
    // Makes both work and the folder below it, as missing parents are created too.
    fs::create_directories(work / L"sub");
    // The launched probe inherits this variable, so it has to be set before the first launch.
    const ScopedEnv probeFile("QUILLMERE_PROBE_FOLDER_FILE", win::narrow(report.wstring()));
    // Gives the folder that the probe reports, the text of a failed launch, or an empty string if
    // no report comes. All three can be compared with the expected folder directly.
    const auto launchedIn = [&](const std::string& program, const std::string& folder) {
        // The report of an earlier launch would otherwise be taken for the answer to this one.
        fs::remove(report);
        const Error error = launch(program, folder);
        if (error) return "error: " + error.text();
        std::string written;
        // 200 rounds of 50 ms allow the probe 10 s. An empty file does not end the loop, as the
        // probe may have created it and not yet written to it.
        for (int i = 0; i < 200 && written.empty(); ++i) {
            Sleep(50);
            // Not there yet until the probe has written it.
            if (auto read = platform::readFile(win::narrow(report.wstring())); !read.failed())
                written = *read;
        }
        return written;
    };
    const std::string folder = win::narrow(work.wstring());
    EXPECT_EQ(launchedIn(probePath, folder + "\\sub"), folder + "\\sub");
    // A relative program is found from our folder, a relative folder is taken from it too.
    fs::current_path(win::widen(probeFolder));
    EXPECT_EQ(launchedIn("child-probe.exe", folder), folder);
    // From here on "sub" can mean only the folder inside work.
    fs::current_path(work);
    EXPECT_EQ(launchedIn(probePath, "sub"), folder + "\\sub");
    // Windows does not remove a folder that is the current folder of a process, so we leave work
    // before it is deleted at the end.
    fs::current_path(savedFolder);
    // A folder that does not exist keeps the program from starting.
    const Error error = launch(probePath, folder + "\\absent");
    ASSERT_TRUE(error);
    EXPECT_EQ(error.text().rfind("fork/exec " + probePath + ": ", 0), 0u) << error.text();
    // A launched probe may still be in the folder. That its removal then fails must not fail the
    // test.
    std::error_code ignored;
    fs::remove_all(work, ignored);
}

TEST_F(ChildTest, ATimeLimitEndsAChildThatRunsOn) {
    using namespace std::chrono_literals;
    // The child would run for 60 s, so coming back as timedOut shows that the limit of 1 s ended
    // the wait.
    const ChildOutcome hung = platform::runChild("child-probe.exe", {"sleep", "60"}, 1s);
    EXPECT_EQ(hung.kind, ChildOutcome::Kind::timedOut);
    EXPECT_EQ(childError("powershell.exe", hung).text(), "powershell.exe did not end within 1 s and was ended");
    // The end of its output is not the end of a child.
    EXPECT_EQ(platform::runChild("child-probe.exe", {"silent-sleep", "60"}, 1s).kind, ChildOutcome::Kind::timedOut);
    // Within the limit, a run is what it is without one: whole output, exit status.
    const std::size_t size = 8u << 20;
    // Has to read and watch the clock at the same time: with output larger than the pipe, a wait
    // for the exit alone would run into the limit.
    const ChildOutcome flood = platform::runChild("child-probe.exe", {"flood", std::to_string(size)}, 60s);
    EXPECT_EQ(flood.kind, ChildOutcome::Kind::exited);
    EXPECT_EQ(flood.output.size(), size + 3);
    EXPECT_EQ(platform::runChild("child-probe.exe", {"exit", "7"}, 60s).status, 7u);
}

// The probe started with no arguments writes its current folder to the file that
// QUILLMERE_PROBE_FOLDER_FILE names.
TEST_F(ChildTest, StartHiddenLeavesTheChildRunningInTheGivenFolder) {
    const fs::path work = fs::temp_directory_path() / (L"quillmere 도우미 " + std::to_wstring(GetCurrentProcessId()));
    fs::create_directories(work);
    // The same folder in UTF-8, which is what the platform functions take and what the probe's
    // report is compared with.
    const std::string folder = win::narrow(work.wstring());
    const std::string report = folder + "\\folder.txt";
    const ScopedEnv probeFile("QUILLMERE_PROBE_FOLDER_FILE", report);
    const ChildOutcome started = platform::startHidden("child-probe.exe", {}, folder);
    // For startHidden this kind says only that the start worked. What the child did is learned
    // from its report below.
    EXPECT_EQ(started.kind, ChildOutcome::Kind::exited);
    std::string written;
    for (int i = 0; i < 200 && written.empty(); ++i) {
        Sleep(50);
        // A read that fails or gives nothing means the probe is not done yet, and the loop goes on
        // for up to 10 s.
        if (auto read = platform::readFile(report); !read.failed()) written = *read;
    }
    EXPECT_EQ(written, folder);
    // A bare name is looked up in PATH, so a missing program is notFound here, as it is for
    // runChild.
    EXPECT_EQ(platform::startHidden("no-such-program.exe", {}, folder).kind, ChildOutcome::Kind::notFound);
    std::error_code ignored;
    fs::remove_all(work, ignored);
}

// A fresh folder under the temporary folder, with a non-ASCII name, removed afterwards.
class FileTest : public ::testing::Test {
protected:
    // Process id and time together give every test a folder of its own. It is only named here, not
    // made: a test that needs it calls makeDirs first, or makes a folder below it.
    void SetUp() override {
        root = fs::temp_directory_path() /
               (L"quillmere 테스트 " + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(platform::unixNanos()));
        dir = win::narrow(root.wstring());
    }
    void TearDown() override {
        std::error_code ignored;
        // The overload with an error code does not throw, which matters when a file in the folder
        // is still held.
        fs::remove_all(root, ignored);
    }
    fs::path root;
    std::string dir;
};

TEST_F(FileTest, FoldersAreMadeWithTheirParentsAndAppendAdds) {
    // Makes three levels at once, as the root itself does not exist yet either.
    ASSERT_FALSE(platform::makeDirs(dir + "\\a\\b", 0700));
    EXPECT_FALSE(platform::makeDirs(dir + "\\a\\b", 0700)) << "an existing folder is success";
    const std::string file = dir + "\\a\\b\\게인.txt";

    // Holds a zero byte, so its length is given. Reading and appending must go by length and not
    // stop at that byte.
    ASSERT_FALSE(testing::writeFile(file, std::string("x\0y", 3)));
    ASSERT_FALSE(platform::appendConfigFile(dir + "\\a\\b", "게인.txt", "\r\nmore"));
    // 3 bytes from before and 6 appended make 9. Nothing is put between them, so a line end has to
    // come with the appended text.
    EXPECT_EQ(platform::readFile(file).value(), std::string("x\0y\r\nmore", 9));
    EXPECT_FALSE(platform::statPath(file));
    EXPECT_FALSE(platform::statPath(dir + "\\a"));

    // An empty file must read as an empty text and not as an error.
    ASSERT_FALSE(testing::writeFile(file, ""));
    const auto empty = platform::readFile(file);
    ASSERT_FALSE(empty.failed());
    EXPECT_EQ(*empty, "");
}

TEST_F(FileTest, ErrorsNameTheOperationAndPath) {
    const std::string missing = dir + "\\no folder\\config.txt";
    const std::string blocker = dir + "\\file";
    ASSERT_FALSE(platform::makeDirs(dir, 0700));
    ASSERT_FALSE(testing::writeFile(blocker, "x"));

    // The calls run while the array is built. The prefix is compared as written, the system's
    // reason after it is only required to be there.
    const struct {
        const char* what;
        Error error;
        std::string prefix;
    } cases[] = {
        {"read", platform::readFile(missing).error(), "open " + missing + ": "},
        {"overwrite", platform::overwriteConfigFile(dir + "\\no folder", "config.txt", "x"), "open " + missing + ": "},
        {"append", platform::appendConfigFile(dir, "absent.txt", "x"), "open " + dir + "\\absent.txt: "},
        {"stat", platform::statPath(missing), "stat " + missing + ": "},
        {"mkdir over a file", platform::makeDirs(blocker, 0700), "mkdir " + blocker + ": "},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.error) << c.what;
        // The start of the text must be the operation and the full path, which tells the user
        // which file was meant.
        EXPECT_EQ(c.error.text().rfind(c.prefix, 0), 0u) << c.what << ": " << c.error.text();
        EXPECT_GT(c.error.text().size(), c.prefix.size()) << c.what << ": system text missing";
        // Windows ends its own message texts with a line end. It has to be cut off, since the
        // error is put inside other texts.
        EXPECT_EQ(c.error.text().find_first_of("\r\n"), std::string::npos) << c.what;
    }
    EXPECT_TRUE(platform::statPath(dir + "\\absent.txt")) << "append must not create the file";
}

// Starts a program file with "sleep 60" and keeps its process until destroyed, which ends it.
class Sleeper {
public:
    // If the start fails the handle stays empty, which started() tells. No exception is thrown.
    explicit Sleeper(const std::string& program) {
        // CreateProcessW may write into this buffer, so it is a string of our own and not a
        // constant.
        std::wstring line = L"\"" + win::widen(program) + L"\" sleep 60";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION created{};
        if (!CreateProcessW(win::widen(program).c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                            nullptr, nullptr, &startup, &created))
            return;
        process_ = win::Handle(created.hProcess);
        win::Handle thread(created.hThread);
    }
    ~Sleeper() {
        // There is nothing to end if the start failed.
        if (!process_) return;
        TerminateProcess(process_.get(), 9);
        // TerminateProcess only asks for the end and returns. The program file stays locked until
        // the process is really gone, and code after the destructor counts on the file being free.
        WaitForSingleObject(process_.get(), 5000);
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;
    bool started() const { return static_cast<bool>(process_); }
    // A wait of 0 ms only looks: WAIT_TIMEOUT means the process has not ended. Call it only when
    // started() is true.
    bool running() const { return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

private:
    win::Handle process_;
};

// The program file of a running process is replaced whole: Windows (and Wine) refuse to rename
// anything over it or over an old file that still runs, so each old file goes aside to a free
// name, and the processes run on from their old bytes. Once they have ended the names are free.
TEST_F(FileTest, ReplacesARunningProgramsFileTwiceWhileTheOldOnesRun) {
    ASSERT_FALSE(platform::makeDirs(dir, 0700));
    const auto self = platform::executablePath();
    const auto probe = platform::readFile(folderOf(*self) + "\\child-probe.exe");
    ASSERT_FALSE(probe.failed());
    // Three releases of one program: the same code, other bytes at the end.
    const std::string first = *probe + "first", second = *probe + "second", third = *probe + "third";
    const std::string program = dir + "\\연결.exe";
    // The names that an old file may be moved to, in the order in which clearAside tries them.
    const std::vector<std::string> aside = asideNames(program);
    ASSERT_FALSE(testing::writeFile(program, first, 0700));
    const Sleeper firstRun(program);
    ASSERT_TRUE(firstRun.started());
    // Confirms that the running file is in fact locked. Without that, the replacing below would
    // prove nothing.
    EXPECT_TRUE(platform::deleteFile(program).failed()) << "the system let a running program's file go";

    // clearAside runs first, as an argument, and gives the free name. replaceFile then moves the
    // running file there and puts the new bytes at the program's own name.
    const Error once = platform::replaceFile(program, second, 0700, clearAside(program));
    ASSERT_FALSE(once) << once.text();
    EXPECT_EQ(platform::readFile(program).value(), second);
    EXPECT_EQ(platform::readFile(aside[0]).value(), first);
    // Started from the second file, which now holds the program's name. Both Sleepers are
    // destroyed before TearDown, so the folder can be removed.
    const Sleeper secondRun(program);
    ASSERT_TRUE(secondRun.started());

    // Two old files are running now. The first still occupies aside[0], so clearAside has to pass
    // it over and give aside[1].
    const Error twice = platform::replaceFile(program, third, 0700, clearAside(program));
    ASSERT_FALSE(twice) << twice.text();
    EXPECT_EQ(platform::readFile(program).value(), third);
    EXPECT_EQ(platform::readFile(aside[0]).value(), first) << "the first old file was replaced";
    EXPECT_EQ(platform::readFile(aside[1]).value(), second);
    EXPECT_TRUE(platform::statPath(program + ".new")) << "the temporary file stayed";
    // Neither process noticed that its file was renamed.
    EXPECT_TRUE(firstRun.running());
    EXPECT_TRUE(secondRun.running());
}

// clearAside does two jobs: it deletes the old files that no process holds any more, and it
// returns the first name that is free afterwards.
TEST_F(FileTest, ClearingTheAsideNamesOnceTheirProcessesEnded) {
    ASSERT_FALSE(platform::makeDirs(dir, 0700));
    const auto self = platform::executablePath();
    const auto probe = platform::readFile(folderOf(*self) + "\\child-probe.exe");
    ASSERT_FALSE(probe.failed());
    const std::string program = dir + "\\연결.exe";
    const std::vector<std::string> aside = asideNames(program);
    ASSERT_FALSE(testing::writeFile(program, *probe, 0700));
    ASSERT_FALSE(testing::writeFile(aside[0], *probe, 0700));
    ASSERT_FALSE(testing::writeFile(aside[1], *probe, 0700));
    {
        // Only the file at aside[0] is in use. The inner block ends this process, so that the
        // second call finds the file unlocked.
        const Sleeper running(aside[0]);
        ASSERT_TRUE(running.started());
        EXPECT_EQ(clearAside(program), aside[1]) << "a name still in use was picked";
        EXPECT_FALSE(platform::statPath(aside[0])) << "a running program's file was deleted";
        // The file that was not running has been deleted, which is why its name could be returned.
        EXPECT_TRUE(platform::statPath(aside[1]));
    }
    // The first name is preferred again as soon as it can be cleared, so old files do not pile up.
    EXPECT_EQ(clearAside(program), aside[0]);
    EXPECT_TRUE(platform::statPath(aside[0]));
    // The program's own file is not one of the aside names and must never be cleared with them.
    EXPECT_EQ(platform::readFile(program).value(), *probe);
}

TEST_F(FileTest, AFailedReplaceLeavesTheOldFile) {
    // No room for the new bytes: a folder that is not empty, which the replace does not clear.
    ASSERT_FALSE(platform::makeDirs(dir + "\\copy.exe.new", 0700));
    // The file inside makes the folder impossible to remove as an empty one, so the name for the
    // new bytes stays blocked.
    ASSERT_FALSE(testing::writeFile(dir + "\\copy.exe.new\\inside.txt", "someone's", 0600));
    ASSERT_FALSE(testing::writeFile(dir + "\\copy.exe", "old", 0700));
    // The new bytes are first written to the name with .new. That step fails here, before the old
    // file is moved, so copy.exe keeps its contents.
    const Error failed = platform::replaceFile(dir + "\\copy.exe", "new", 0700, dir + "\\copy.exe.old");
    EXPECT_EQ(failed.text().rfind("open " + dir + "\\copy.exe.new: ", 0), 0u) << failed.text();
    EXPECT_EQ(platform::readFile(dir + "\\copy.exe").value(), "old");
    EXPECT_EQ(platform::readFile(dir + "\\copy.exe.new\\inside.txt").value(), "someone's");
}

// Setup holds the gain file from its check through the icacls run: meanwhile its name cannot be
// deleted, renamed or replaced, while Equalizer APO may still read it and the program rewrite it.
TEST_F(FileTest, HeldConfigFileKeepsItsNameButLetsReadersAndOurWritesIn) {
    ASSERT_FALSE(platform::makeDirs(dir, 0700));
    // overwriteConfigFile also creates the file, since nothing is there yet.
    ASSERT_FALSE(platform::overwriteConfigFile(dir, "gain.txt", "first"));
    const std::wstring path = win::widen(dir + "\\gain.txt");
    const std::wstring other = win::widen(dir + "\\other.txt");
    {
        auto held = platform::holdConfigFile(dir, "gain.txt");
        ASSERT_FALSE(held.failed()) << held.error().text();
        EXPECT_FALSE(DeleteFileW(path.c_str()));
        // Has to follow the failed DeleteFileW directly, as a later system call may change the
        // last error. A sharing violation shows that it was the holder, not missing rights, that
        // stopped the deletion.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_FALSE(MoveFileW(path.c_str(), other.c_str()));
        // False means there was no such file: the refused rename left nothing at the new name. It
        // also shows that deleting a missing file is no error.
        EXPECT_FALSE(platform::deleteConfigFile(dir, "other.txt").value());
        // As Equalizer APO reads it: no write sharing asked, and none taken by the holder.
        const win::FileHandle reader(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        // Opening without write sharing fails while any other handle has write access, so this
        // would be false if the holder had asked for it.
        EXPECT_TRUE(reader);
    }
    ASSERT_FALSE(platform::overwriteConfigFile(dir, "gain.txt", "second"));
    {
        // Held once more, this time to show that our own rewrite gets through. The earlier write
        // of "second" happened with nobody holding the file.
        auto held = platform::holdConfigFile(dir, "gain.txt");
        ASSERT_FALSE(held.failed());
        EXPECT_FALSE(platform::overwriteConfigFile(dir, "gain.txt", "third"));
    }
    // 86 is the largest size in bytes that this read accepts, and "third" is far below it.
    EXPECT_EQ(platform::readConfigFile(dir, "gain.txt", 86).value(), "third");
    EXPECT_TRUE(platform::deleteConfigFile(dir, "gain.txt").value());
    // The second deletion finds nothing and says so with false instead of an error.
    EXPECT_FALSE(platform::deleteConfigFile(dir, "gain.txt").value());
}

// What Wine can put at a name: a folder, or a file over the limit; and in setup and unsetup
// (confined) the final path of an ordinary file in an ordinary folder is found inside it.
TEST_F(FileTest, ConfigFilesAreRegularFilesWithinTheLimit) {
    ASSERT_FALSE(platform::makeDirs(dir + "\\folder", 0700));
    ASSERT_FALSE(platform::overwriteConfigFile(dir, "big.txt", std::string(100, 'x')));
    // All four ways to open a file must refuse a folder with the same text. Deleting refuses it
    // too, but names its own operation.
    const std::string folder = "open " + dir + "\\folder: is not a regular file";
    EXPECT_EQ(platform::readConfigFile(dir, "folder", 1000).error().text(), folder);
    EXPECT_EQ(platform::overwriteConfigFile(dir, "folder", "x").text(), folder);
    EXPECT_EQ(platform::appendConfigFile(dir, "folder", "x").text(), folder);
    EXPECT_EQ(platform::holdConfigFile(dir, "folder").error().text(), folder);
    EXPECT_EQ(platform::deleteConfigFile(dir, "folder").error().text(),
              "remove " + dir + "\\folder: is not a regular file");
    // The limit itself is still allowed: 100 bytes pass with a limit of 100 and fail with 99.
    EXPECT_EQ(platform::readConfigFile(dir, "big.txt", 99).error().text(), "big.txt is larger than 99 bytes");
    EXPECT_EQ(platform::readConfigFile(dir, "big.txt", 100).value().size(), 100u);

    // This switch holds for the whole process. It is turned off again before the ASSERT, which
    // could leave the test early and keep it on for the tests after it.
    platform::confineConfigFiles(true);
    EXPECT_FALSE(platform::appendConfigFile(dir, "big.txt", "y"));
    // Another letter case than the file was made with: the check against the final path must not
    // refuse a file because of that.
    const auto read = platform::readConfigFile(dir, "BIG.TXT", 1000);
    platform::confineConfigFiles(false);
    ASSERT_FALSE(read.failed()) << read.error().text();
    // 100 bytes and the one appended while confined, so both the write and the read went through.
    EXPECT_EQ(*read, std::string(100, 'x') + "y");
}

// Each byte that cannot be part of a valid character becomes one U+FFFD: the cut-off \xE2\x82
// gives two, the encoded surrogate \xED\xA0\x80 three. A zero byte is replaced as well, because
// Windows calls would take it as the end of the text.
TEST(WindowsText, Utf8ToUtf16) {
    const struct {
        const char* name;
        std::string utf8;
        std::wstring utf16;
    } cases[] = {
        {"ascii", "abc", L"abc"},
        {"korean", "퀼미어", L"\uD03C\uBBF8\uC5B4"},
        {"astral", "\xF0\x9F\x98\x80", L"\xD83D\xDE00"},
        {"nul", std::string("a\0b", 3), L"a\uFFFDb"},
        {"loneContinuation", "a\x80z", L"a\uFFFDz"},
        {"truncated", "\xE2\x82", L"\uFFFD\uFFFD"},
        {"overlong", "\xC0\xAF", L"\uFFFD\uFFFD"},
        {"surrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
        {"beyondUnicode", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"badByte", "\xFF" "ok", L"\uFFFDok"},
    };
    for (const auto& c : cases) EXPECT_EQ(win::widen(c.utf8), c.utf16) << c.name;
}

TEST(WindowsText, Utf16ToUtf8) {
    // The two halves of a surrogate pair are one character and become 4 bytes of UTF-8, not two
    // separate characters.
    EXPECT_EQ(win::narrow(L"퀼미어 \xD83D\xDE00"), "퀼미어 \xF0\x9F\x98\x80");
    // A half without its partner has no UTF-8 form. Each becomes U+FFFD, which is EF BF BD in
    // UTF-8.
    EXPECT_EQ(win::narrow(L"a\xD800z\xDC00"), "a\xEF\xBF\xBDz\xEF\xBF\xBD");
}

TEST(WindowsText, ConsoleTextIsTheSystemOemCodePage) {
    // Wine takes the code pages from the Unix locale: 437 for C and English, 949 for Korean.
    DWORD oem = 0;
    // With LOCALE_RETURN_NUMBER the call writes a DWORD into the text buffer. Its size is still
    // counted in wchar_t, here 4 / 2 = 2.
    ASSERT_NE(GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTCODEPAGE | LOCALE_RETURN_NUMBER,
                              reinterpret_cast<LPWSTR>(&oem), sizeof oem / sizeof(wchar_t)),
              0);
    // The expected text depends on the system's code page, so each known one has bytes of its own.
    // On any other the test is skipped, not failed.
    if (oem == 437) {
        EXPECT_EQ(platform::consoleText("Acc\x82s \xA4\r\n"), "Accés ñ\r\n");
    } else if (oem == 949) {
        EXPECT_EQ(platform::consoleText("\xBE\xD7\xBC\xBC\xBD\xBA\r\n"), "액세스\r\n");
    } else {
        GTEST_SKIP() << "no expected text for OEM code page " << oem;
    }
    EXPECT_EQ(platform::consoleText(""), "");
}

// Writes HKLM\SOFTWARE\EqualizerAPO values in one registry view and removes the key after.
class RegistryTest : public ::testing::Test {
protected:
    static constexpr const wchar_t* keyName = L"SOFTWARE\\EqualizerAPO";
    void TearDown() override {
        // Both views are cleared, as a case may have written to either. The results are ignored
        // because the key is often not there.
        for (const REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) RegDeleteKeyExW(HKEY_LOCAL_MACHINE, keyName, view, 0);
    }
    // Returns void because ASSERT needs that. A failure here ends only this function, so the
    // caller goes on to its own check.
    static void put(REGSAM view, DWORD type, const std::wstring& value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyName, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        const win::RegistryKey owner(key);
        // For a number the text in value is not used. What counts is only that ConfigPath has a
        // type that is not text.
        if (type == REG_DWORD) {
            const DWORD number = 7;
            ASSERT_EQ(RegSetValueExW(key, L"ConfigPath", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number),
                      ERROR_SUCCESS);
            return;
        }
        // The size is in bytes and includes the ending zero: an empty text is stored as (0 + 1) *
        // 2 = 2 bytes.
        ASSERT_EQ(RegSetValueExW(key, L"ConfigPath", 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
};

// A path counts only if it is text, absolute and in the 64-bit view. Variables are replaced in
// REG_EXPAND_SZ values and left as they stand in REG_SZ ones.
TEST_F(RegistryTest, ConfigPathFromThe64BitView) {
    const ScopedEnv root("QUILLMERE_TEST_ROOT", "D:\\Audio Tools");
    // 3 + 300 + 7 = 310 characters, more than the 260 of MAX_PATH, so a buffer of fixed size would
    // not do.
    const std::wstring longFolder = L"C:\\" + std::wstring(300, L'a') + L"\\config";
    const struct {
        const char* name;
        REGSAM view;  // 0: no value at all
        DWORD type;
        std::wstring value;
        std::optional<std::string> found;
    } cases[] = {
        {"no key", 0, REG_SZ, L"", std::nullopt},
        {"text", KEY_WOW64_64KEY, REG_SZ, L"E:\\EqualizerAPO\\config", "E:\\EqualizerAPO\\config"},
        {"expandable", KEY_WOW64_64KEY, REG_EXPAND_SZ, L"%QUILLMERE_TEST_ROOT%\\EqualizerAPO\\config",
         "D:\\Audio Tools\\EqualizerAPO\\config"},
        {"plain text is not expanded", KEY_WOW64_64KEY, REG_SZ, L"C:\\%QUILLMERE_TEST_ROOT%",
         "C:\\%QUILLMERE_TEST_ROOT%"},
        {"Korean", KEY_WOW64_64KEY, REG_SZ, L"C:\\이퀄라이저\\config", "C:\\이퀄라이저\\config"},
        {"longer than MAX_PATH", KEY_WOW64_64KEY, REG_EXPAND_SZ, longFolder, win::narrow(longFolder)},
        {"network share", KEY_WOW64_64KEY, REG_SZ, L"\\\\server\\eq\\config", "\\\\server\\eq\\config"},
        {"empty", KEY_WOW64_64KEY, REG_SZ, L"", std::nullopt},
        {"relative", KEY_WOW64_64KEY, REG_SZ, L"EqualizerAPO\\config", std::nullopt},
        {"drive-relative", KEY_WOW64_64KEY, REG_SZ, L"C:config", std::nullopt},
        {"a number", KEY_WOW64_64KEY, REG_DWORD, L"", std::nullopt},
        {"32-bit view only", KEY_WOW64_32KEY, REG_SZ, L"E:\\EqualizerAPO\\config", std::nullopt},
    };
    for (const auto& c : cases) {
        // Called by hand between the cases, so that a value left by one case cannot answer for the
        // next.
        TearDown();
        if (c.view != 0) put(c.view, c.type, c.value);
        EXPECT_EQ(platform::registeredConfigPath(), c.found) << c.name;
    }
}

TEST(WindowsPlatform, EnvironmentValuesOfAnyLengthComeBackWhole) {
    const std::string name = "QUILLMERE_TEST_VALUE";
    // About 3000 characters, so reading has to ask for the needed size and not cut the value at a
    // fixed buffer.
    const std::string value = "퀼미어 " + std::string(3000, 'v');
    {
        const ScopedEnv set(name, value);
        EXPECT_EQ(platform::getEnv(name), value);
    }
    // The variable is gone once the ScopedEnv has ended, and getEnv gives an empty string for one
    // that does not exist.
    EXPECT_EQ(platform::getEnv(name), "");
}

TEST(WindowsPlatform, ProcessFacts) {
    const auto sid = platform::userSid();
    ASSERT_FALSE(sid.failed()) << sid.error().text();
    EXPECT_EQ(sid->rfind("S-1-", 0), 0u) << *sid;

    const auto self = platform::executablePath();
    ASSERT_FALSE(self.failed()) << self.error().text();
    // Tied to the file name of the test program, so renaming it in the build means changing it
    // here too.
    EXPECT_TRUE(self->ends_with("\\unit_tests.exe")) << *self;

    // Gets no arguments at all and must still return the real ones, so they have to come from the
    // system and not from main.
    const auto args = platform::commandLine(0, nullptr);
    ASSERT_FALSE(args.empty());
    EXPECT_TRUE(args[0].ends_with("unit_tests.exe")) << args[0];

    const auto systemNanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    // The limit is 60 s in nanoseconds. Windows counts its file time from 1601 in steps of 100 ns,
    // so a forgotten conversion of either would be off by far more.
    EXPECT_LT(std::llabs(platform::unixNanos() - systemNanos.count()), 60'000'000'000LL) << "wrong epoch or unit";
}

TEST(UserSecrets, DpapiSealsForTheUserAndRefusesAlteredBytes) {
    const std::string plain = "quillmere-pairing-token 1\n" + std::string(64, 'c') + "\n";
    const auto sealed = platform::protectForUser(plain);
    ASSERT_FALSE(sealed.failed()) << sealed.error().text();
    // The run of 64 letters stands for the secret part. Finding it in the sealed bytes would mean
    // that they were not encrypted.
    EXPECT_EQ(sealed->find(std::string(64, 'c')), std::string::npos) << "kept in the clear";
    EXPECT_EQ(platform::unprotectForUser(*sealed).value(), plain);
    // Sealed with no entropy, as another program of the user would: not ours to open.
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    // UI_FORBIDDEN makes the call fail instead of opening a window, which nobody would answer in a
    // test run.
    ASSERT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
    // CryptProtectData allocates the result, and it has to be released with LocalFree.
    const win::LocalMemory owner(out.pbData);
    EXPECT_TRUE(platform::unprotectForUser({reinterpret_cast<const char*>(out.pbData), out.cbData}).failed());
    // Flips one bit in the first, the middle and the last byte, so the check has to cover the
    // whole sealed text and not just its start.
    for (const std::size_t at : {std::size_t{0}, sealed->size() / 2, sealed->size() - 1}) {
        std::string altered = *sealed;
        altered[at] = static_cast<char>(altered[at] ^ 0x01);
        EXPECT_TRUE(platform::unprotectForUser(altered).failed()) << at;
    }
    // A text cut short and an empty one must come back as errors too, never as a shorter or empty
    // secret.
    EXPECT_TRUE(platform::unprotectForUser(sealed->substr(0, sealed->size() - 4)).failed());
    EXPECT_TRUE(platform::unprotectForUser("").failed());
}

}  // namespace
}  // namespace quillmere
