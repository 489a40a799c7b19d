// One connection's bytes through the HTTP server's connection loop, in memory: for unit tests
// and the fuzz harness. The shipped program holds none of this.
#pragma once

#include <string>
#include <string_view>

#include "http.h"

namespace quillmere {

// Feeds input as the client's bytes, then the end of input, and returns all the server wrote.
std::string serveBytes(std::string_view input, const Handler& handler);

}  // namespace quillmere
