// The request gate: host and origin checks, common headers, preflights, the bearer check
// and the lock around every authenticated request. bridge::ServeHTTP (bridge.h) is this gate,
// defined in gate.cpp: it refuses a request, answers a preflight, or hands it to an endpoint.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "bridge.h"
#include "http.h"

namespace quillmere {

// The Host that every request must name: 127.0.0.1 and the service's port.
extern const std::string acceptedHost;

}  // namespace quillmere
