/*
 * Follows the pairing token from its text form to the file on disk and on into the bridge that
 * uses it. tokenFileText and tokenFromText convert between token and text, saveToken puts the
 * sealed text in place, and loadToken gives nullopt for whatever is not a whole, properly kept
 * file. The later tests reach the same file through a bridge: useKeptToken names the file and
 * takes over a token found there, a successful /pair writes a token not yet kept, and the forget
 * command deletes the file and changes the token. Each test works in temporary folders of its own.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "paths.h"
#include "platform.h"
#include "session.h"
#include "test_support.h"
#include "token_store.h"

namespace quillmere {
namespace {

using namespace testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Also 64 hexadecimal digits, so it is as valid as testToken and shows which of the two a load
// returned.
const std::string otherToken(64, 'b');

TEST(TokenFileText, OnlyTheExactFormOfAWholeTokenReadsBack) {
    const std::string text = tokenFileText(testToken);
    // The "cut short" row drops the last digit together with the line feed and then puts the line
    // feed back, so 63 digits stand in a text that is otherwise whole.
    static const struct {
        const char* name;
        std::string text;
        bool reads;
    } cases[] = {
        {"as written", text, true},
        {"another token", tokenFileText("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"), true},
        {"cut short", text.substr(0, text.size() - 2) + "\n", false},
        {"without its last line feed", text.substr(0, text.size() - 1), false},
        {"with more after it", text + "x", false},
        {"upper-case digits", tokenFileText(std::string(64, 'A')), false},
        {"not hexadecimal", tokenFileText(std::string(64, 'g')), false},
        {"another header", "quillmere-pairing-token 2\n" + testToken + "\n", false},
        {"no header", testToken + "\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto token = tokenFromText(c.text);
        EXPECT_EQ(token.has_value(), c.reads);
        if (c.reads) {
            // Writing the token out again shows that the right one was read, not just some token.
            EXPECT_EQ(tokenFileText(*token), c.text);
        }
    }
}

TEST(TokenFile, InTheInstallFolderOnlyWhenLocalAppDataIsAbsolute) {
    ConfigFolder folder;
    // One ScopedEnv covers all the steps: set() changes the value in between, and the destructor
    // still restores what stood there before the test. The relative "AppData" has to give no path,
    // just like the empty value.
    const ScopedEnv local("LOCALAPPDATA", "");
    EXPECT_EQ(tokenFile(), "");
    local.set("AppData");
    EXPECT_EQ(tokenFile(), "");
    local.set(folder.path());
    EXPECT_EQ(tokenFile(), joinPath({folder.path(), "QuillmerePC", "pairing-token.dat"}));
}

// A folder of its own that holds the token file, as LOCALAPPDATA\QuillmerePC would.
struct TokenFolder {
    // root has to stay first, since the two paths below are built from it. The QuillmerePC folder
    // is only named here, not made.
    ConfigFolder root;
    std::string folder = joinPath({root.path(), "QuillmerePC"});
    std::string file = joinPath({folder, "pairing-token.dat"});
    std::string read() const { return platform::readFile(file).value(); }
};

TEST(TokenStore, SavedWholeAndReadBackSealed) {
    TokenFolder t;
    EXPECT_EQ(loadToken(t.file), std::nullopt);  // none yet
    // The returned Error converts to true on failure, so ASSERT_FALSE means that the save worked.
    ASSERT_FALSE(saveToken(t.file, testToken));  // makes the folder too
    EXPECT_EQ(loadToken(t.file), testToken);
    EXPECT_EQ(platform::unprotectForUser(t.read()).value(), tokenFileText(testToken));
    ASSERT_FALSE(saveToken(t.file, otherToken));
    EXPECT_EQ(loadToken(t.file), otherToken);
    EXPECT_EQ(std::distance(fs::directory_iterator(t.folder), fs::directory_iterator()), 1)
        << "the new file is put in place, not left beside it";
    // "" is what tokenFile() gives when there is no usable folder: loading then finds nothing, and
    // saving reports an error.
    EXPECT_EQ(loadToken(""), std::nullopt);
    EXPECT_TRUE(saveToken("", testToken));
}

TEST(TokenStore, DamagedOrForeignFilesReadAsNoneAndAreReplaced) {
    TokenFolder t;
    ASSERT_FALSE(saveToken(t.file, testToken));
    const std::string sealed = t.read();
    std::string flipped = sealed;
    // XOR with a value other than zero is sure to change the byte. Where it hits a plain digit
    // 'a', 0x61 becomes 0x20, a space, which is no hexadecimal digit.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x41);
    static const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"torn", sealed.substr(0, sealed.size() - 3)},
        {"one byte changed", flipped},
        {"foreign", "Preamp: -3 dB\r\n"},
        {"empty", ""},
        {"far too large", std::string(100 * 1024, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The mode is the right one, so on POSIX the bytes alone are the reason for the refusal.
        ASSERT_FALSE(testing::writeFile(t.file, c.bytes, 0600));
        EXPECT_EQ(loadToken(t.file), std::nullopt);
        ASSERT_FALSE(saveToken(t.file, otherToken));
        EXPECT_EQ(loadToken(t.file), otherToken);
    }
    // A folder in its place is no token either.
    ASSERT_TRUE(platform::deleteFile(t.file).value());
    // A directory can be neither read nor taken for an empty file; the load has to come back with
    // none instead of failing.
    fs::create_directory(t.file);
    EXPECT_EQ(loadToken(t.file), std::nullopt);
}

// What stands at the new copy's name, left by a failed run or put there by someone else, is
// taken away as a name: the token goes in place through a file made anew, and a link there
// never leads the write elsewhere.
TEST(TokenStore, WhatStandsAtTheNewCopysNameIsNeverWrittenThrough) {
    TokenFolder t;
    const ConfigFolder elsewhere;
    const std::string target = elsewhere.file("someone-elses.txt");
    // This has to be the name saveToken gives its new copy. Under another name the leftover would
    // survive the save, and the check that it is gone would fail.
    const std::string leftover = t.file + ".new";
    static const struct {
        const char* name;
        bool link;
        bool targetExists;
    } cases[] = {
        {"a file left by a failed run", false, false},
#ifndef _WIN32
        {"a link to a file elsewhere", true, true},
        {"a link to a file not there yet", true, false},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(t.folder);
        // elsewhere outlives the rows, so the target made for one row would still be there for the
        // next, which needs it missing.
        fs::remove(target);
        if (c.targetExists) {
            ASSERT_FALSE(testing::writeFile(target, "not the token's", 0644));
        }
        if (c.link) {
            // A link can be made before its target exists. Opening such a link for writing would
            // create the target, which is what the third row watches for.
            fs::create_symlink(target, leftover);
        } else {
            ASSERT_FALSE(testing::writeFile(leftover, "torn", 0644));
        }

        ASSERT_FALSE(saveToken(t.file, testToken));
        EXPECT_EQ(loadToken(t.file), testToken);
        // symlink_status looks at the name itself. A plain exists() follows links and would call a
        // dangling one gone although it is still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(leftover)));
        if (c.targetExists) {
            EXPECT_EQ(platform::readFile(target).value(), "not the token's");
            // The content alone would not show a chmod that went through the link; 0644 turned
            // into 0600 would.
            EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
        } else {
            EXPECT_FALSE(fs::exists(target)) << "made through the link";
        }
        // The next row has to start without a token file or a leftover, as create_symlink fails on
        // a name that is taken.
        fs::remove_all(t.folder);
    }
}

#ifndef _WIN32
// On POSIX the token file is kept by its mode: one that another user owns or could read or
// write, or that is no file of its own at that name, is no kept token. The next pairing puts
// a file of our own in its place.
TEST(TokenStore, OnlyTheUsersOwnRegularFileWithMode0600IsUsed) {
    TokenFolder t;
    ASSERT_FALSE(saveToken(t.file, testToken));
    const std::string text = t.read();
    // Run after each refused file: the save has to succeed over whatever stands there and leave a
    // regular file with mode 0600, owned by the current user. An ASSERT that fails in here ends
    // just the lambda, not the test.
    const auto replacedAtTheNextPairing = [&] {
        ASSERT_FALSE(saveToken(t.file, otherToken));
        EXPECT_EQ(loadToken(t.file), otherToken);
        // Without following links, so a link left in place would show as a link and not as the
        // regular file behind it.
        const fs::file_status now = fs::symlink_status(t.file);
        EXPECT_EQ(now.type(), fs::file_type::regular);
        // perms::mask takes in the set-user-ID and sticky bits too, which perms::all (0777) would
        // drop: 04600 would then pass for 0600.
        EXPECT_EQ(now.permissions() & fs::perms::mask, static_cast<fs::perms>(0600));
        struct stat st{};
        ASSERT_EQ(::stat(t.file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
    };

    // The match is exact. 0400 gives less access than 0600, and 0700 and 04600 let no other user
    // read or write, yet all three are refused.
    static const struct {
        const char* name;
        unsigned mode;
        bool used;
    } modes[] = {{"0600", 0600, true},    {"0644", 0644, false},   {"0640", 0640, false},
                 {"0604", 0604, false},   {"0660", 0660, false},   {"0606", 0606, false},
                 {"0400", 0400, false},   {"0700", 0700, false},   {"04600", 04600, false},
                 {"01600", 01600, false}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.name);
        ASSERT_FALSE(testing::writeFile(t.file, text, 0600));
        // Set by chmod on a file already written, so the umask has no say in the mode and 0400
        // cannot get in the way of writing the text.
        ASSERT_EQ(::chmod(t.file.c_str(), m.mode), 0);
        EXPECT_EQ(loadToken(t.file), m.used ? std::optional(testToken) : std::nullopt);
        if (!m.used) replacedAtTheNextPairing();
    }

    {
        SCOPED_TRACE("a link to a token file elsewhere");
        const ConfigFolder elsewhere;
        const std::string target = elsewhere.file("pairing-token.dat");
        ASSERT_FALSE(testing::writeFile(target, text, 0600));
        fs::remove(t.file);
        fs::create_symlink(target, t.file);
        EXPECT_EQ(loadToken(t.file), std::nullopt);
        replacedAtTheNextPairing();
        // The save replaced the link itself; writing through it would have put otherToken into the
        // target.
        EXPECT_EQ(platform::readFile(target).value(), text);
    }

    // A file of another user's can be made only as root.
    if (::geteuid() == 0) {
        SCOPED_TRACE("another user's");
        ASSERT_FALSE(testing::writeFile(t.file, text, 0600));
        // Content and mode stay right, so only the owner can be the reason for the refusal.
        ASSERT_EQ(::chown(t.file.c_str(), 65534, 65534), 0);
        EXPECT_EQ(loadToken(t.file), std::nullopt);
        replacedAtTheNextPairing();
    }
}
#endif

// The code goes into the JSON as it is, without escaping, so it must hold no quotes or
// backslashes.
Response pairWith(bridge& b, std::string_view code) {
    return serve(b, {"POST", "/pair", "127.0.0.1:19871", {{"Origin", std::string(testOrigin)}},
                     "{\"code\":\"" + std::string(code) + "\"}"});
}

// The origin is the one testBridge allows, which leaves the bearer token to decide between 200 and
// 401.
Response statusWith(bridge& b, const std::string& token) {
    return serve(b, {"GET", "/status", "127.0.0.1:19871",
                     {{"Origin", std::string(testOrigin)}, {"Authorization", "Bearer " + token}}, ""});
}

TEST(KeptToken, WrittenAtTheFirstPairingAndTheNextStartUsesIt) {
    TokenFolder t;
    ConfigFolder config;
    auto first = testBridge(config.path());
    first->useKeptToken(t.file);
    EXPECT_EQ(first->token, testToken);  // nothing kept: the drawn one stays
    EXPECT_FALSE(first->paired);
    EXPECT_EQ(pairWith(*first, "99999999").status, 401);
    EXPECT_FALSE(fs::exists(t.file)) << "written before a successful pairing";
    EXPECT_EQ(pairWith(*first, testCode).status, 200);
    EXPECT_EQ(loadToken(t.file), testToken);
    // Written once: a later pairing of the same process leaves the file alone.
    ASSERT_FALSE(testing::writeFile(t.file, "left alone", 0600));
    EXPECT_EQ(pairWith(*first, testCode).status, 200);
    // These words are no valid token file, so a second write would show as changed bytes.
    EXPECT_EQ(t.read(), "left alone");

    // Puts a whole token file back, since the next bridge plays the program's next start and has
    // to find one.
    ASSERT_FALSE(saveToken(t.file, testToken));
    auto next = testBridge(config.path());
    next->token = otherToken;  // what the next start drew
    next->useKeptToken(t.file);
    EXPECT_EQ(next->token, testToken);
    EXPECT_TRUE(next->paired);
    // A kept token counts as a pairing at once: the tooltip shows the gain, not the waiting text
    // that follows a forget.
    EXPECT_EQ(trayTooltip(*next), "퀼미어 PC 연결 · 부스트 100 %");
    EXPECT_EQ(statusWith(*next, testToken).status, 200);
    // The pairing answer hands out the kept token, and the file is not written again.
    ASSERT_FALSE(testing::writeFile(t.file, "left alone", 0600));
    const Response paired = pairWith(*next, testCode);
    EXPECT_EQ(paired.body, "{\"configured\":true,\"gain\":100,\"token\":\"" + testToken + "\"}\n");
    EXPECT_EQ(t.read(), "left alone");
}

TEST(KeptToken, AFailedWriteIsTriedAgainAtTheNextPairing) {
    TokenFolder t;
    ConfigFolder config;
    // A regular file at the folder's path makes the save fail even for root, whom missing
    // permission bits would not stop.
    ASSERT_FALSE(testing::writeFile(t.folder, "a file where the folder belongs", 0600));
    auto b = testBridge(config.path());
    b->useKeptToken(t.file);
    EXPECT_EQ(pairWith(*b, testCode).status, 200);  // pairing never fails for it
    ASSERT_TRUE(platform::deleteFile(t.folder).value());
    // The failed write must still be pending here. If the first pairing had marked the token as
    // kept, this one would write nothing and the load below would find none.
    EXPECT_EQ(pairWith(*b, testCode).status, 200);
    EXPECT_EQ(loadToken(t.file), testToken);
}

// held keeps the lock until the coroutine ends, after the timer. The wait suspends instead of
// blocking, so other coroutines on the same io_context can run meanwhile and queue for the lock.
asio::awaitable<void> holdLock(bridge& b, std::chrono::milliseconds hold) {
    auto held = co_await b.mu.lock();
    asio::steady_timer timer(co_await asio::this_coro::executor, hold);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(Forget, NewTokenFileDeletedAndARequestQueuedBehindItRefused) {
    TokenFolder t;
    ConfigFolder config;
    auto b = testBridge(config.path());
    b->useKeptToken(t.file);
    ASSERT_EQ(pairWith(*b, testCode).status, 200);
    ASSERT_TRUE(loadToken(t.file));
    std::vector<std::string> tips;
    // Set after the first pairing, so tips records just what follows. The callback reads the
    // bridge's state, hence the check that the lock is held.
    b->changed = [&] {
        EXPECT_TRUE(b->mu.locked());
        tips.push_back(trayTooltip(*b));
    };
    PairingNotice notice(testCode, [](std::string_view, std::string_view) {});
    TrayView view([](std::string_view) {}, [](std::string_view, std::string_view) {},
                  [](std::string_view, std::string_view) {});

    // A request holds the lock; "연결 해제" waits for it; a status request with the old token
    // passes the check before the lock and waits behind the forget.
    asio::io_context io;
    Response queued;
    const std::string oldBearer = "Bearer " + testToken;
    // The order of these three spawns matters: the io_context starts them in turn, so the lock is
    // taken first, the forget queues next and the status request last. With the last two swapped,
    // the old token would still be good when its turn came.
    asio::co_spawn(io, holdLock(*b, std::chrono::milliseconds(50)), asio::detached);
    asio::co_spawn(io, runTrayCommand(*b, TrayCommand::forget, notice, view), asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // Request takes the host before the path, the other way round from RequestParts.
        Request r{"GET", "127.0.0.1:19871", "/status", {}, nullptr};
        StringBody empty("");
        r.body = &empty;
        r.fields.emplace_back("Origin", testOrigin);
        r.fields.emplace_back("Authorization", oldBearer);
        RecordingWriter w;
        co_await b->ServeHTTP(w, r);
        // Copied out because the writer ends with this coroutine.
        queued = w.response;
    }, asio::detached);
    io.run();
    // The old token was still right when the request arrived, so 401 can come only from comparing
    // it again once the lock is held.
    EXPECT_EQ(queued.status, 401);
    EXPECT_EQ(queued.body, "{\"error\":\"Pairing required\"}\n");

    EXPECT_NE(b->token, testToken);
    // The new token cannot be known beforehand, so its form is checked by a trip through the file
    // text.
    EXPECT_TRUE(tokenFromText(tokenFileText(b->token))) << b->token;
    EXPECT_FALSE(fs::exists(t.file));
    // Exactly one entry: the forget reported its change once, and the refused request reported
    // none.
    EXPECT_EQ(tips, std::vector<std::string>{"퀼미어 PC 연결 · 연결 대기 중"});
    EXPECT_EQ(statusWith(*b, testToken).status, 401);
    // The next pairing hands out the new token and keeps it.
    const std::string fresh = b->token;
    EXPECT_EQ(pairWith(*b, testCode).status, 200);
    EXPECT_EQ(loadToken(t.file), fresh);
    EXPECT_EQ(statusWith(*b, fresh).status, 200);
}

TEST(Forget, NothingOnceTheServiceIsEnding) {
    TokenFolder t;
    ConfigFolder config;
    PairingNotice notice(testCode, [](std::string_view, std::string_view) {});
    TrayView view([](std::string_view) {}, [](std::string_view, std::string_view) {},
                  [](std::string_view, std::string_view) {});
    // A kept token is neither replaced nor deleted by a forget that comes after the end began.
    ASSERT_FALSE(saveToken(t.file, testToken));
    auto kept = testBridge(config.path());
    kept->useKeptToken(t.file);
    // Has to finish before the forget starts; each runAwaitable call runs its own io_context to
    // the end.
    runAwaitable(endService(*kept));
    runAwaitable(runTrayCommand(*kept, TrayCommand::forget, notice, view));
    EXPECT_EQ(kept->token, testToken);
    EXPECT_EQ(loadToken(t.file), testToken);
    // A drawn token is not written by a pairing that comes after it.
    ASSERT_TRUE(platform::deleteFile(t.file).value());
    // With the file gone this bridge keeps its own token, which a successful pairing would
    // normally write.
    auto drawn = testBridge(config.path());
    drawn->useKeptToken(t.file);
    runAwaitable(endService(*drawn));
    // The code is right, so the refusal comes from the ending alone.
    EXPECT_EQ(pairWith(*drawn, testCode).status, 503);
    EXPECT_FALSE(fs::exists(t.file));
}

}  // namespace
}  // namespace quillmere
