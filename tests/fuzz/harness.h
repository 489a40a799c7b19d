// Fuzz harnesses: each takes one input and returns false when an invariant breaks (after
// printing why to standard error). Built in every build so they never rot; libFuzzer
// entry points and the seed-corpus runner both call them.
#pragma once

#include <string_view>

namespace quillmere::fuzz {

// The secrets of the harness's bridge, fixed so that seeds can pair and authenticate.
inline constexpr std::string_view token =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline constexpr std::string_view code = "24681357";

// decodeJson against Boost.JSON's own full parse of the same bytes.
bool fuzzDecode(std::string_view input);

// One connection's bytes through the HTTP server, the gate and the endpoints of a bridge
// on a temporary config folder; checks the answers' framing and the gain file.
bool fuzzRequest(std::string_view input);

// config.txt's text: Equalizer APO's Preamp sum over it (every include reading it again) against
// its lines read one by one and against C's strtod, and the hook block taken out of it
// (withoutHookBlock) leaving every other line as it was.
bool fuzzConfig(std::string_view input);

}  // namespace quillmere::fuzz
