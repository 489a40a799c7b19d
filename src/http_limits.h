// The limits of one connection of the HTTP server: its time-outs and how much of a request it
// reads. The server (http_server.*) takes them from its caller and hands them to the connection
// loop (http_connection.h).
#pragma once

#include <chrono>
#include <cstddef>

namespace quillmere {

// The fixed allowance for the request line that a head may hold beyond its header bytes, and
// the most that one read from a connection asks for.
inline constexpr std::size_t requestLineAllowance = 4096;
inline constexpr std::size_t readChunk = 4096;

struct HttpLimits {
    std::chrono::milliseconds head{5000};      // request line and headers, from the first byte
    std::chrono::milliseconds request{10000};  // the whole request, from the same moment
    std::chrono::milliseconds write{10000};    // the response, from the end of the head
    std::chrono::milliseconds idle{30000};     // waiting for the next request's first bytes
    std::size_t headerBytes = 8192;
    std::chrono::milliseconds lingerAfter431{500};

    // Bytes read at most while looking for the end of a head: the header bytes plus a fixed
    // allowance for the request line, which the header bytes do not count.
    std::size_t headBytes() const { return headerBytes + requestLineAllowance; }
};

}  // namespace quillmere
