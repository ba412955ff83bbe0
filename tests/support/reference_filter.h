// An independent model of the filter for tests of the whole pipeline: what
// the program must output for a given input stream. It shares nothing with
// the program's filter code: its taps are typed in (scaled_taps.h), it sums in 64 bits
// and it truncates explicitly, so a fault in the coefficient table, the
// kernels or the worker's chaining of spans shows up as a difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/scaled_taps.h"

namespace livefir::test {

// The filter's output before the clamp, for an interleaved stream of
// `channels` channels (at least 1) that starts from silence. Slot i belongs
// to channel i % channels and is that channel's sample m = i / channels; the
// value in slot i is
//   trunc((sum_{k=0..100} c_k * x(m - k) + 5000) / 10000)
// over the same channel, with x(m) = 0 for m < 0. The result has the
// input's size and layout. Plain and slow; for tests only.
inline std::vector<std::int32_t> ReferenceQuotients(const std::vector<std::int16_t>& interleaved,
                                                    unsigned channels) {
  const std::size_t step = channels;
  std::vector<std::int32_t> out(interleaved.size());
  for (std::size_t i = 0; i < interleaved.size(); ++i) {
    std::int64_t sum = 0;
    for (std::size_t k = 0; k < kTaps && k * step <= i; ++k) {
      const std::int64_t tap = ScaledTap(k);
      sum += tap * interleaved[i - k * step];
    }
    // Truncation toward zero, spelled out: divide the magnitude, then put
    // the sign back.
    const std::int64_t rounded = sum + 5000;
    const std::int64_t magnitude = rounded < 0 ? -rounded : rounded;
    const std::int64_t quotient = rounded < 0 ? -(magnitude / 10000) : magnitude / 10000;
    out[i] = static_cast<std::int32_t>(quotient);
  }
  return out;
}

// What the filter outputs for the stream (see ReferenceQuotients): each
// value clamped to [-32768, 32767].
inline std::vector<std::int16_t> ReferenceFilter(const std::vector<std::int16_t>& interleaved,
                                                 unsigned channels) {
  const std::vector<std::int32_t> quotients = ReferenceQuotients(interleaved, channels);
  std::vector<std::int16_t> out(quotients.size());
  for (std::size_t i = 0; i < quotients.size(); ++i) {
    const std::int32_t q = quotients[i];
    out[i] = static_cast<std::int16_t>(q < -32768 ? -32768 : (q > 32767 ? 32767 : q));
  }
  return out;
}

// How many slots from `from` on the clamp changes: those whose value (see
// ReferenceQuotients) lies outside [-32768, 32767].
inline std::size_t ReferenceClampedCount(const std::vector<std::int16_t>& interleaved,
                                         unsigned channels, std::size_t from = 0) {
  const std::vector<std::int32_t> quotients = ReferenceQuotients(interleaved, channels);
  std::size_t clamped = 0;
  for (std::size_t i = from; i < quotients.size(); ++i) {
    if (quotients[i] < -32768 || quotients[i] > 32767) ++clamped;
  }
  return clamped;
}

}  // namespace livefir::test
