// The independent model of the filter that pipeline tests compare against,
// checked against the kernels: fed span by span over a long stream, as the
// filter worker feeds them, every kernel must give what the model gives for
// the whole stream at once.
#include "support/reference_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dsp/coefficients.h"
#include "dsp/filter_kernel.h"

using livefir::test::ReferenceFilter;

namespace livefir::dsp {
namespace {

using Samples = std::vector<std::int16_t>;

struct Kernel {
  const char* name;
  FilterSpanFn filter;
};

std::vector<Kernel> Kernels() {
  std::vector<Kernel> kernels{{"reference", FilterSpanReference}};
#if defined(LIVEFIR_HAVE_X86_KERNELS)
  kernels.push_back({"sse2", FilterSpanSse2});
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) kernels.push_back({"avx2", FilterSpanAvx2});
#endif
  return kernels;
}

// Filters `stream` with `filter` in spans of random length (0 included),
// each span continuing where the last one ended, with silence before the
// start.
Samples FilterInSpans(FilterSpanFn filter, const Samples& stream, unsigned channels,
                      std::uint32_t seed) {
  const std::size_t history = (kTapCount - 1) * channels;
  Samples window(history, 0);
  window.insert(window.end(), stream.begin(), stream.end());
  Samples out(stream.size());
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> spanLength(0, 2500);
  for (std::size_t done = 0; done < stream.size();) {
    const std::size_t span = std::min(spanLength(random), stream.size() - done);
    filter(window.data() + history + done, out.data() + done, span, channels, ScaledCoefficients);
    done += span;
  }
  return out;
}

TEST(ReferenceFilterTest, KernelsChainedOverSpansMatchTheModel) {
  FillScaledCoefficients();
  for (const unsigned channels : {1U, 2U}) {
    for (const std::uint32_t seed : {11U, 12U}) {
      std::mt19937 random(seed);
      // Mostly moderate levels, with full-scale bursts so that some outputs
      // clamp.
      std::uniform_int_distribution<int> moderate(-12000, 12000);
      std::uniform_int_distribution<int> full(-32768, 32767);
      Samples stream(60000);  // many spans, of every length FilterInSpans picks
      for (std::size_t i = 0; i < stream.size(); ++i) {
        const bool burst = (i / 3000) % 4 == 3;
        stream[i] = static_cast<std::int16_t>(burst ? full(random) : moderate(random));
      }
      const Samples expected = ReferenceFilter(stream, channels);
      for (const Kernel& kernel : Kernels()) {
        const Samples actual = FilterInSpans(kernel.filter, stream, channels, seed + 100);
        const auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin());
        EXPECT_TRUE(mismatch.first == actual.end())
            << kernel.name << ", " << channels << " channel(s), seed " << seed << ": slot "
            << (mismatch.first - actual.begin()) << " differs";
      }
    }
  }
}

// The model on its own, on inputs whose outputs are known by hand, so that
// a fault shared by the model and the kernels still shows.
TEST(ReferenceFilterTest, ModelGivesTheKnownOutputs) {
  struct Case {
    std::string name;
    Samples input;
    unsigned channels;
    std::size_t slot;
    std::int16_t expected;
  };
  Samples impulse(2 * 120, 0);
  impulse[0] = 10000;
  Samples constant(2 * 120, 0);
  for (std::size_t i = 0; i < constant.size(); i += 2) constant[i] = -15284;
  const Case kCases[] = {
      {"impulse, delay 0", impulse, 2, 0, -643},
      {"impulse, delay 50", impulse, 2, 100, 17337},
      {"impulse, delay 51", impulse, 2, 102, -651},
      {"impulse, right channel", impulse, 2, 101, 0},
      {"impulse, past the last tap", impulse, 2, 202, 0},
      {"impulse as one channel, delay 100", impulse, 1, 100, -643},
      {"constant, settled and clamped", constant, 2, 200, -32768},
      {"constant, right channel", constant, 2, 201, 0},
      {"constant, first sample", constant, 2, 0, 984},
  };
  for (const Case& test : kCases) {
    EXPECT_EQ(ReferenceFilter(test.input, test.channels)[test.slot], test.expected) << test.name;
  }
}

}  // namespace
}  // namespace livefir::dsp
