/*
 * Aborts on a false fuzzConfig answer, which libFuzzer records as a crash.
 */
#include <cstdint>
#include <cstdlib>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!quillmere::fuzz::fuzzConfig({reinterpret_cast<const char*>(data), size})) std::abort();
    return 0;
}
