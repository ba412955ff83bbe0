// An independent model of the filter for tests of the whole pipeline: what
// the program must output for a given input stream. It shares nothing with
// the program's filter code: its taps are typed in here, it sums in 64 bits
// and it truncates explicitly, so a fault in the coefficient table, the
// kernels or the worker's chaining of spans shows up as a difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace livefir::dsp {

// Filters an interleaved stream of `channels` channels (at least 1) that
// starts from silence. Slot i belongs to channel i % channels and is that
// channel's sample m = i / channels; the output in slot i is
//   clamp(-32768, 32767, trunc((sum_{k=0..100} c_k * x(m - k) + 5000) / 10000))
// over the same channel, with x(m) = 0 for m < 0. The output has the
// input's size and layout. Plain and slow; for tests only.
inline std::vector<std::int16_t> ReferenceFilter(const std::vector<std::int16_t>& interleaved,
                                                 unsigned channels) {
  // The scaled taps c_0 .. c_50; c_k = c_(100-k).
  static constexpr std::int64_t kHalfTaps[51] = {
      -644, 129, 127,  130,  137,  146,  156,  164,  171,  173,   // 0 - 9
      172,  166, 155,  140,  122,  102,  80,   60,   42,   29,    // 10 - 19
      21,   19,  25,   39,   61,   90,   124,  163,  204,  244,   // 20 - 29
      281,  313, 336,  348,  348,  331,  302,  257,  197,  124,   // 30 - 39
      40,   -52, -148, -246, -341, -430, -508, -573, -622, -652,  // 40 - 49
      17337};                                                     // 50
  constexpr std::size_t kTaps = 101;

  const std::size_t step = channels;
  std::vector<std::int16_t> out(interleaved.size());
  for (std::size_t i = 0; i < interleaved.size(); ++i) {
    std::int64_t sum = 0;
    for (std::size_t k = 0; k < kTaps && k * step <= i; ++k) {
      const std::int64_t tap = kHalfTaps[k <= 50 ? k : kTaps - 1 - k];
      sum += tap * interleaved[i - k * step];
    }
    // Truncation toward zero, spelled out: divide the magnitude, then put
    // the sign back.
    const std::int64_t rounded = sum + 5000;
    const std::int64_t magnitude = rounded < 0 ? -rounded : rounded;
    const std::int64_t quotient = rounded < 0 ? -(magnitude / 10000) : magnitude / 10000;
    const std::int64_t clamped = quotient < -32768 ? -32768 : (quotient > 32767 ? 32767 : quotient);
    out[i] = static_cast<std::int16_t>(clamped);
  }
  return out;
}

}  // namespace livefir::dsp
