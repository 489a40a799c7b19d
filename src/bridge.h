// The service's one state record and its secrets.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "async_mutex.h"
#include "error.h"
#include "gain_file.h"
#include "http.h"
#include "platform/files.h"

namespace quillmere {

// The one address the service listens on: 127.0.0.1 and this port.
inline constexpr std::uint16_t servicePort = 19871;

using Clock = std::chrono::steady_clock;

class SoundWorker;

struct bridge {
    AsyncMutex mu;
    std::string dir;
    std::string token;
    std::string code;
    std::int64_t gain = unityGain;
    std::int64_t attempts = 0;
    Clock::time_point window;
    std::string allowed;
    std::function<void()> quit;
    // Whether a page holds the token: one paired since start-up or since the last "연결 해제",
    // or the token was kept from an earlier run.
    bool paired = false;
    // Set under `mu` in the same step as the reset to 0 dB once the service has begun to end
    // (the session's end, a close request, the icon's end, a signal): whatever gets `mu` after
    // it changes nothing, so no gain but 100 reaches the gain file afterwards.
    bool ending = false;
    // Whether this copy serves: it holds the port, and with it the gain file, which belongs to
    // the copy of the session at the screen (screen.h). While it does not, `apply` only records
    // the gain, and the end writes nothing: another user's boost may be playing. Changed under
    // `mu`.
    bool serving = true;
    // Run under `mu` after a successful pairing and after every change of `gain`: the desktop's
    // view of the service (the notification-area icon's tooltip) follows the state from here.
    // It must not wait: a gain request runs it.
    std::function<void()> changed;
    // What requests and writes last found of our own files, which the sound check tells too
    // (sound_check.h): whether config.txt held the hook (GET /status reads it, and every check's
    // result is recorded here) and whether the last gain could not be written (only `apply`
    // knows that). A change found by a request or a write runs `ownFilesChanged` under `mu`, so
    // that the icon checks again at once (a hook lost to another program that rewrote
    // config.txt, say). It must not wait.
    bool hookSeen = true;
    bool gainWriteFailed = false;
    std::function<void()> ownFilesChanged;
    void noteOwnFiles(bool hooked, bool writeFailed);
    // The sound check (sound_worker.h) that GET /health and "소리 점검" wait for; none: they
    // go without a check. Set before serving starts.
    SoundWorker* sound = nullptr;
    // Where the access token is kept between runs (token_store.h); empty: it is not kept. Set
    // before serving starts.
    std::string tokenFile;
    // Whether that file holds `token`: it was read from there, or written after a pairing.
    bool tokenKept = false;

    // The monotonic clock of the pairing window; tests replace it.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Delay of the quit task before it runs the quit hook.
    std::chrono::milliseconds quitDelay{1000};

    // True when config.txt holds the hook directive (in any letter case). Reads it afresh.
    bool configured() const;
    // What configured() reads config.txt with; used under `mu`.
    mutable platform::ConfigFileReader configReader;
    // Writes the gain file for a gain of 100 to 200 (writeGainFile), records it in `gain` and
    // runs `changed`; while not `serving`, records it and runs `changed` without writing.
    Error apply(std::int64_t newGain);

    // Before serving: tokenFile becomes path, and the token kept there, when it reads back
    // whole, becomes `token` in place of the one drawn (and counts as paired).
    void useKeptToken(std::string path);
    // Under `mu`, after a successful pairing: writes a token not yet kept to tokenFile. A
    // failure leaves it unkept, to be tried again at the next pairing.
    void keepToken();
    // Under `mu` ("연결 해제"): a new token, so that every page holding the old one must pair
    // again; the kept one deleted (overwritten with the new one when it cannot be deleted, so
    // that it never comes back at the next start); no page paired. Runs `changed`.
    void forget();

    // The request handler: the gate (gate.h, defined in gate.cpp), then the endpoints.
    boost::asio::awaitable<void> ServeHTTP(ResponseWriter& w, Request& r);
};

// 64 lower-case hexadecimal digits from 32 random bytes.
std::string randomToken();
std::string hexToken(std::span<const std::uint8_t> bytes);
// Eight digits from four bytes read big-endian, reduced by 100,000,000.
std::string pairingCode(std::span<const std::uint8_t, 4> bytes);

// Draws the pairing code (4 bytes), then the access token (32 bytes).
std::unique_ptr<bridge> newBridge(std::string dir);

// Equality that takes the same time wherever the first difference lies.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace quillmere
