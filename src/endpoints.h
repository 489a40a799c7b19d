// The pairing endpoint and the control endpoints behind the gate.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "bridge.h"

namespace quillmere {

inline constexpr std::chrono::seconds pairingWindow{60};
inline constexpr std::int64_t attemptsPerWindow = 5;

// Entered without the lock; takes it once the body has been read.
boost::asio::awaitable<void> pairEndpoint(bridge& b, ResponseWriter& w, Request& r);
// Entered with the lock held.
boost::asio::awaitable<void> statusEndpoint(bridge& b, ResponseWriter& w);
// What keeps the boost from being heard (sound_check.h), found out afresh.
boost::asio::awaitable<void> healthEndpoint(bridge& b, ResponseWriter& w);
boost::asio::awaitable<void> gainEndpoint(bridge& b, ResponseWriter& w, Request& r);
boost::asio::awaitable<void> quitEndpoint(bridge& b, ResponseWriter& w);

}  // namespace quillmere
