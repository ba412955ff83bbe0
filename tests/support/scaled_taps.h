// The filter's integer taps, typed in from the design rather than computed:
// what the coefficient table must hold, and what the reference filter uses,
// so that neither borrows from the code it checks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace livefir::test {

inline constexpr std::size_t kTaps = 101;

// The scaled taps c_0 .. c_50 (the design's values times ten thousand, as
// integers); the filter is symmetric, c_k = c_(100-k).
inline constexpr std::int32_t kScaledHalfTaps[kTaps / 2 + 1] = {
    -644, 129, 127,  130,  137,  146,  156,  164,  171,  173,   // 0 - 9
    172,  166, 155,  140,  122,  102,  80,   60,   42,   29,    // 10 - 19
    21,   19,  25,   39,   61,   90,   124,  163,  204,  244,   // 20 - 29
    281,  313, 336,  348,  348,  331,  302,  257,  197,  124,   // 30 - 39
    40,   -52, -148, -246, -341, -430, -508, -573, -622, -652,  // 40 - 49
    17337};                                                     // 50

// Tap k of the whole table, 0 <= k < kTaps.
constexpr std::int32_t ScaledTap(std::size_t k) {
  return kScaledHalfTaps[k <= kTaps / 2 ? k : kTaps - 1 - k];
}

}  // namespace livefir::test
