// A test signal for the filter's arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace livefir::test {

// Noise whose loudness changes every 1000 samples, from near silence to full
// scale, so that both the exact sums and the clamping are exercised. The
// same seed gives the same samples.
inline std::vector<std::int16_t> SteppedNoise(std::size_t count, std::uint32_t seed) {
  std::mt19937 random(seed);
  const int levels[] = {32767, 300, 15000, 3000};
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    const int level = levels[i / 1000 % 4];
    samples[i] =
        static_cast<std::int16_t>(std::uniform_int_distribution<int>(-level, level)(random));
  }
  return samples;
}

}  // namespace livefir::test
