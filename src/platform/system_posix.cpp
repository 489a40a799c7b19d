// POSIX stand-in: environment, random bytes, error texts, time and the command line (see
// system.h).
#include "platform/system.h"

#include <sys/random.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace quillmere::platform {

void restrictLibraryLoading() {}

std::string getEnv(std::string_view name) {
    // The copy supplies the terminating NUL that getenv needs and a string_view need not have.
    const char* value = std::getenv(std::string(name).c_str());
    return value ? value : "";
}

std::string systemFolder() { return getEnv("QUILLMERE_SYSTEM_FOLDER"); }

void randomBytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may deliver less than asked: if 600 of 1000 bytes arrive, the next turn asks
        // for 400 at offset 600.
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            // A signal that came before any byte was delivered is no failure; the same request is
            // made again.
            if (errno == EINTR) continue;
            std::_Exit(2);
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string errorText(unsigned long code) { return std::strerror(static_cast<int>(code)); }

void releaseFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

std::tm utcTime(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return tm;
}

std::tm localTime(std::time_t t) {
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

std::int64_t unixNanos() {
    // The tick length of system_clock differs between libraries, so it is converted explicitly to
    // nanoseconds.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<std::string> commandLine(int argc, char** argv) {
    // The range stops before argv[argc], the null pointer that ends the array.
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace quillmere::platform
