// The pairing endpoint and the control endpoints behind the gate.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <type_traits>

#include "bridge.h"
#include "exchange.h"
#include "sound_check.h"

namespace quillmere {

inline constexpr std::chrono::seconds pairingWindow{60};
inline constexpr std::int64_t attemptsPerWindow = 5;

// The error text of a request that gets `mu` once the service has begun to end (503).
inline constexpr std::string_view endingText = "the service is ending";

// The answer to a request that gets `mu` once the service has begun to end.
boost::asio::awaitable<void> respondEnding(ResponseWriter& w);

// Whether an Authorization value is "Bearer " and the token, without building that text: the
// token's part is compared in constant time.
bool bearerMatches(std::string_view authorization, std::string_view token);

// Runs handler(b, answer, args...) with the lock held, into an answer kept in memory, and sends
// that answer after the lock is given back, so that a client that does not read its answers
// never holds the lock while its write waits. A request whose connection was cut (its deadline,
// the server's end) while it waited for the lock gets no answer and changes nothing; once the
// service is ending, the handler does not run and the answer is 503 endingText.
template <class... Params>
boost::asio::awaitable<void> answerLocked(bridge& b, ResponseWriter& w,
                                          boost::asio::awaitable<void> (*handler)(bridge&, ResponseWriter&,
                                                                                  Params...),
                                          std::type_identity_t<Params>... args) {
    HeldResponse answer(w);
    {
        std::optional<AsyncMutex::Guard> held = b.mu.tryLock();
        if (!held) {
            AsyncMutex::Guard waited = co_await b.mu.lock();
            held.emplace(std::move(waited));
        }
        if (!answer.open()) co_return;
        if (b.ending)
            co_await respondEnding(answer);
        else
            co_await handler(b, answer, args...);
    }
    if (answer.made()) co_await answer.release();
}

// The control endpoints by path and method, entered with the lock held: the bearer checked again,
// as "연결 해제" may have drawn a new token while the request waited for the lock. check is GET
// /health's, made before the lock was taken; without it /health is not found here.
boost::asio::awaitable<void> controlEndpoint(bridge& b, ResponseWriter& w, Request& r,
                                             const std::optional<SoundCheck>* check);
// GET /health waits for a check begun after it, on the sound worker, before it takes the lock: a
// check may take long, and meanwhile other requests, the menu and the end go on. Then it is
// answered under the lock as the others are.
boost::asio::awaitable<void> healthRequest(bridge& b, ResponseWriter& w, Request& r);
// Entered without the lock; takes it once the body has been read.
boost::asio::awaitable<void> pairEndpoint(bridge& b, ResponseWriter& w, Request& r);
// Entered with the lock held.
boost::asio::awaitable<void> statusEndpoint(bridge& b, ResponseWriter& w);
// What keeps the boost from being heard (sound_check.h): a check made for this request, or
// 503 checkLateText when none came in time.
boost::asio::awaitable<void> healthEndpoint(bridge& b, ResponseWriter& w, const std::optional<SoundCheck>& check);
inline constexpr std::string_view checkLateText = "the sound check did not finish";
boost::asio::awaitable<void> gainEndpoint(bridge& b, ResponseWriter& w, Request& r);
boost::asio::awaitable<void> quitEndpoint(bridge& b, ResponseWriter& w);

}  // namespace quillmere
