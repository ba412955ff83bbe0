// The filter kernels: the vector kernels equal the reference kernel sample
// for sample and in their count of clamped outputs, every kernel gets the
// known arithmetic edge cases right and counts exactly the outputs the clamp
// changes, the vector division is exact, and dispatch picks the best kernel.
#include "dsp/filter_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "dsp/coefficients.h"
#include "pipeline/program.h"  // the program's block
#include "support/reference_filter.h"

using livefir::test::ReferenceClampedCount;
using livefir::test::ReferenceQuotients;

namespace livefir::dsp {
namespace {

using Samples = std::vector<std::int16_t>;

constexpr std::size_t kReach = kTapCount - 1;
constexpr std::int16_t kSentinel = 0x5A5A;
constexpr std::size_t kGuard = 24;

struct Kernel {
  const char* name;
  FilterSpanFn filter;
  bool (*runsHere)();
};

void PrintTo(const Kernel& kernel, std::ostream* os) { *os << kernel.name; }

bool Always() { return true; }
#if defined(LIVEFIR_HAVE_X86_KERNELS)
// Asked of the CPU here, not of the dispatch under test.
bool CpuHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
bool CpuHasAvx512Bw() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}
bool CpuHasAvx512Vnni() { return CpuHasAvx512Bw() && __builtin_cpu_supports("avx512vnni"); }
#endif

std::vector<Kernel> VectorKernels() {
  return {
#if defined(LIVEFIR_HAVE_X86_KERNELS)
    {"sse2", FilterSpanSse2, Always}, {"avx2", FilterSpanAvx2, CpuHasAvx2},
        {"avx512bw", FilterSpanAvx512Bw, CpuHasAvx512Bw},
        {"avx512vnni", FilterSpanAvx512Vnni, CpuHasAvx512Vnni},
#endif
  };
}

std::vector<Kernel> AllKernels() {
  std::vector<Kernel> kernels{{"reference", FilterSpanReference, Always}};
  for (const Kernel& kernel : VectorKernels()) kernels.push_back(kernel);
  return kernels;
}

template <typename Param>
std::string ParamName(const testing::TestParamInfo<Param>& param) {
  return param.param.name;
}

struct KernelRun {
  Samples out;
  std::size_t clamped;  // what the kernel returned
};

// Runs a kernel over `input`, which holds the 100 * stride samples of history
// followed by the samples of the outputs, so count = input.size() - history.
// The input sits `inputPad` slots into an allocation that ends exactly where
// it ends, so a sanitizer sees any read past it (and, with no pad, before
// it). The output sits `outputPad` slots into a buffer of sentinels; every
// slot the kernel must not write is checked to still hold its sentinel.
KernelRun RunKernel(FilterSpanFn filter, const Samples& input, std::size_t stride,
                    std::size_t inputPad = 0, std::size_t outputPad = 0) {
  const std::size_t history = kReach * stride;
  const std::size_t count = input.size() - history;
  Samples inputBuffer(inputPad + input.size());
  std::copy(input.begin(), input.end(),
            inputBuffer.begin() + static_cast<std::ptrdiff_t>(inputPad));
  Samples outputBuffer(outputPad + count + kGuard, kSentinel);

  const std::size_t clamped =
      filter(inputBuffer.data() + inputPad + history, outputBuffer.data() + outputPad, count,
             stride, ScaledCoefficients);

  for (std::size_t i = 0; i < outputPad; ++i) EXPECT_EQ(outputBuffer[i], kSentinel) << "slot " << i;
  for (std::size_t i = outputPad + count; i < outputBuffer.size(); ++i) {
    EXPECT_EQ(outputBuffer[i], kSentinel) << "written past the end, slot " << i - outputPad;
  }
  const auto first = outputBuffer.begin() + static_cast<std::ptrdiff_t>(outputPad);
  return {Samples(first, first + static_cast<std::ptrdiff_t>(count)), clamped};
}

Samples RandomSamples(std::size_t size, std::uint32_t seed, int lowest = -32768,
                      int highest = 32767) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> value(lowest, highest);
  Samples samples(size);
  for (auto& sample : samples) sample = static_cast<std::int16_t>(value(random));
  return samples;
}

// The index of the first sample whose output differs, or -1.
std::ptrdiff_t FirstDifference(const Samples& actual, const Samples& expected) {
  if (actual.size() != expected.size()) return 0;
  const auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin());
  return mismatch.first == actual.end() ? -1 : mismatch.first - actual.begin();
}

class KernelTest : public testing::TestWithParam<Kernel> {
 protected:
  void SetUp() override {
    if (!GetParam().runsHere()) GTEST_SKIP() << GetParam().name << " does not run on this CPU";
    FillScaledCoefficients();
  }

  // Runs the kernel under test and the reference over the same input and
  // expects the same samples and the same count of clamped ones.
  void ExpectMatchesReference(const Samples& input, std::size_t stride, std::size_t inputPad,
                              std::size_t outputPad, const std::string& what) {
    const KernelRun reference = RunKernel(FilterSpanReference, input, stride);
    const KernelRun run = RunKernel(GetParam().filter, input, stride, inputPad, outputPad);
    EXPECT_EQ(run.clamped, reference.clamped)
        << what << ": clamped outputs, stride " << stride << ", count " << reference.out.size()
        << ", pads " << inputPad << "/" << outputPad;
    const Samples& expected = reference.out;
    const Samples& actual = run.out;
    const std::ptrdiff_t at = FirstDifference(actual, expected);
    ASSERT_EQ(at, -1) << what << ": stride " << stride << ", count " << expected.size() << ", pads "
                      << inputPad << "/" << outputPad << ": output " << at << " is "
                      << actual[static_cast<std::size_t>(at)] << ", reference "
                      << expected[static_cast<std::size_t>(at)];
  }
};

using VectorKernelTest = KernelTest;
using AnyKernelTest = KernelTest;

// Counts around every width the kernels work in (vectors of 4, 8 and 16
// outputs, blocks of 16, 32, 64, 128 and 256, the AVX-512 kernels' tails of
// 1 to 15 vectors, chunks of 1024) and the program's whole block.
constexpr std::size_t kBlock = pipeline::kBlockSamples;
constexpr std::size_t kCounts[] = {0,   1,   2,    3,    4,    5,    7,    8,    9,    15,    16,
                                   17,  23,  31,   32,   33,   39,   47,   63,   64,   65,    100,
                                   101, 127, 128,  129,  191,  240,  255,  256,  257,  383,   511,
                                   513, 999, 1023, 1024, 1025, 1031, 1279, 1280, 2061, kBlock};

TEST_P(VectorKernelTest, MatchesReferenceOnRandomInput) {
  for (const std::size_t stride : {1U, 2U}) {
    for (const std::uint32_t seed : {1U, 2U, 3U}) {
      for (const std::size_t count : kCounts) {
        const Samples input = RandomSamples(kReach * stride + count,
                                            seed * 7919U + static_cast<std::uint32_t>(count));
        // Vary the alignments along the way; a separate test covers them all.
        ExpectMatchesReference(input, stride, count % 3, (count / 3) % 5,
                               "seed " + std::to_string(seed));
      }
    }
  }
}

TEST_P(VectorKernelTest, MatchesReferenceOnSmallSignals) {
  // Sums that mostly stay far from the clamp, so the rounding of the
  // division decides most samples.
  for (const std::size_t stride : {1U, 2U}) {
    for (const std::size_t count : {33U, 1025U}) {
      ExpectMatchesReference(RandomSamples(kReach * stride + count, 99, -3, 3), stride, 0, 0,
                             "amplitude 3");
      ExpectMatchesReference(RandomSamples(kReach * stride + count, 98, -1000, 1000), stride, 1, 1,
                             "amplitude 1000");
    }
  }
}

struct ExtremeInput {
  const char* name;
  std::int16_t (*sample)(std::size_t slot);
};

// Input that drives the sums to the limits of their range, and the outputs
// into the clamp both ways.
const ExtremeInput kExtremeInputs[] = {
    {"all 32767", [](std::size_t) -> std::int16_t { return 32767; }},
    {"all -32768", [](std::size_t) -> std::int16_t { return -32768; }},
    {"alternating slots", [](std::size_t i) -> std::int16_t { return i % 2 ? -32768 : 32767; }},
    {"alternating frames",
     [](std::size_t i) -> std::int16_t { return (i / 2) % 2 ? -32768 : 32767; }},
    {"square, period 8",
     [](std::size_t i) -> std::int16_t { return (i / 4) % 2 ? -32768 : 32767; }},
    {"square, period 100",
     [](std::size_t i) -> std::int16_t { return (i / 50) % 2 ? -32768 : 32767; }},
    {"square, period 202",
     [](std::size_t i) -> std::int16_t { return (i / 101) % 2 ? 32767 : -32768; }},
    {"square, period 1442",
     [](std::size_t i) -> std::int16_t { return (i / 721) % 2 ? 32767 : -32768; }},
};

TEST_P(VectorKernelTest, MatchesReferenceOnExtremeInput) {
  for (const ExtremeInput& extreme : kExtremeInputs) {
    for (const std::size_t stride : {1U, 2U}) {
      for (const std::size_t count : {1U, 17U, 100U, 1025U, 3000U}) {
        Samples input(kReach * stride + count);
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = extreme.sample(i);
        ExpectMatchesReference(input, stride, 0, count % 4, extreme.name);
      }
    }
  }
}

// Every output sees the window that gives the largest (or smallest) sum
// there is: each sample the sign of its tap at full scale. Shows that no
// partial sum saturates or wraps.
TEST_P(VectorKernelTest, MatchesReferenceAtTheLimitsOfTheSum) {
  for (const bool largest : {true, false}) {
    for (const std::size_t stride : {1U, 2U}) {
      const std::size_t count = 300;
      Samples input(kReach * stride + count);
      for (std::size_t i = 0; i < input.size(); ++i) {
        // Output j reads slot history + j - stride * k with tap k; aim every
        // window ending at a slot with k = 0 at the last slot.
        const std::size_t k = ((input.size() - 1 - i) / stride) % kTapCount;
        const bool positive = ScaledCoefficients[k] > 0;
        input[i] = positive == largest ? std::int16_t{32767} : std::int16_t{-32768};
      }
      ExpectMatchesReference(input, stride, 1, 3, largest ? "largest sums" : "smallest sums");
    }
  }
}

TEST_P(VectorKernelTest, MatchesReferenceAtEveryAlignment) {
  for (const std::size_t stride : {1U, 2U}) {
    for (const std::size_t count : {13U, 70U, 1040U}) {
      const Samples input =
          RandomSamples(kReach * stride + count, 5U + static_cast<std::uint32_t>(count));
      for (std::size_t inputPad = 0; inputPad < 16; ++inputPad) {
        for (std::size_t outputPad = 0; outputPad < 16; ++outputPad) {
          ExpectMatchesReference(input, stride, inputPad, outputPad, "alignment");
        }
      }
    }
  }
}

// A single impulse of 10000 gives sum = 10000 * tap, so output k is tap k
// rounded: the tap itself when it is not negative, and one closer to zero
// when it is ((10000 * tap + 5000) / 10000 truncates to tap + 1).
struct ImpulseCase {
  std::size_t stride;
  std::size_t channel;  // slot of the impulse within the first frame
};

TEST_P(AnyKernelTest, ImpulseGivesTheRoundedTapsOnItsChannelOnly) {
  struct NamedTap {
    std::size_t delay;
    std::int16_t value;
  };
  constexpr NamedTap kNamedTaps[] = {{0, -643}, {49, -651}, {50, 17337}, {51, -651}, {100, -643}};
  for (const ImpulseCase impulse : {ImpulseCase{1, 0}, ImpulseCase{2, 0}, ImpulseCase{2, 1}}) {
    const std::size_t history = kReach * impulse.stride;
    const std::size_t frames = 160;
    Samples input(history + frames * impulse.stride, 0);
    input[history + impulse.channel] = 10000;
    const Samples output = RunKernel(GetParam().filter, input, impulse.stride, 1, 1).out;

    for (const NamedTap& tap : kNamedTaps) {
      EXPECT_EQ(output[tap.delay * impulse.stride + impulse.channel], tap.value)
          << "stride " << impulse.stride << ", delay " << tap.delay;
    }
    for (std::size_t slot = 0; slot < output.size(); ++slot) {
      const std::size_t delay = slot / impulse.stride;
      std::int32_t expected = 0;
      if (slot % impulse.stride == impulse.channel && delay < kTapCount) {
        const std::int32_t tap = ScaledCoefficients[delay];
        expected = tap < 0 ? tap + 1 : tap;
      }
      EXPECT_EQ(output[slot], expected)
          << "stride " << impulse.stride << ", channel " << impulse.channel << ", slot " << slot;
    }
  }
}

// From the 101st sample on, a constant v gives (21441 * v + 5000) / 10000,
// truncated, clamped.
TEST_P(AnyKernelTest, ConstantInputSettlesToTheGainTimesTheValue) {
  struct ConstantCase {
    std::int16_t value;
    std::int16_t settled;
  };
  constexpr ConstantCase kCases[] = {
      {1000, 2144},     {-1000, -2143}, {1, 2},           {-1, -1},
      {0, 0},           {15282, 32766}, {15283, 32767},   {-15283, -32767},
      {-15284, -32768}, {32767, 32767}, {-32768, -32768},
  };
  constexpr std::size_t kSamples = 250;
  for (const ConstantCase& constant : kCases) {
    // One channel; and the left channel of a stereo stream whose right
    // channel stays silent, so the two must not mix.
    for (const std::size_t stride : {1U, 2U}) {
      const std::size_t history = kReach * stride;
      Samples input(history + kSamples * stride, 0);
      for (std::size_t m = 0; m < kSamples; ++m) input[history + m * stride] = constant.value;
      const Samples output = RunKernel(GetParam().filter, input, stride).out;
      for (std::size_t m = kTapCount - 1; m < kSamples; ++m) {
        ASSERT_EQ(output[m * stride], constant.settled)
            << "v = " << constant.value << ", stride " << stride << ", sample " << m;
      }
      for (std::size_t slot = 1; stride == 2 && slot < output.size(); slot += 2) {
        ASSERT_EQ(output[slot], 0) << "v = " << constant.value << ", right slot " << slot;
      }
    }
  }
}

// The count each kernel returns against the independent model's: every
// output whose value before the clamp lies outside the 16-bit range, and no
// other. The inputs clamp nowhere, rarely, often, everywhere, and right at
// the edge of the range (a constant 15282 settles at 32766, 15283 one past
// 32767; the first outputs, before the negative taps at the oldest end come
// in, reach further still).
TEST_P(AnyKernelTest, CountsExactlyTheOutputsTheClampChanges) {
  struct CountCase {
    std::string name;
    std::function<Samples(std::size_t size)> input;
  };
  const auto constant = [](std::int16_t value) {
    return [value](std::size_t size) { return Samples(size, value); };
  };
  std::vector<CountCase> cases = {
      {"full-scale noise", [](std::size_t size) { return RandomSamples(size, 31); }},
      {"noise at 12000", [](std::size_t size) { return RandomSamples(size, 32, -12000, 12000); }},
      {"noise at 3000", [](std::size_t size) { return RandomSamples(size, 33, -3000, 3000); }},
      {"constant 15282", constant(15282)},
      {"constant 15283", constant(15283)},
      {"constant -15283", constant(-15283)},
      {"constant -15284", constant(-15284)},
  };
  for (const ExtremeInput& extreme : kExtremeInputs) {
    cases.push_back({extreme.name, [&extreme](std::size_t size) {
                       Samples samples(size);
                       for (std::size_t i = 0; i < size; ++i) samples[i] = extreme.sample(i);
                       return samples;
                     }});
  }
  bool someClamped = false;
  bool someNot = false;
  for (const CountCase& c : cases) {
    for (const std::size_t stride : {1U, 2U}) {
      for (const std::size_t count : {1U, 7U, 17U, 33U, 250U, 1025U, 3001U}) {
        // Silence before the stream, as at the start of a run: the first
        // outputs see only part of the taps.
        Samples stream(kReach * stride, 0);
        const Samples signal = c.input(count);
        stream.insert(stream.end(), signal.begin(), signal.end());
        const std::size_t expected =
            ReferenceClampedCount(stream, static_cast<unsigned>(stride), kReach * stride);
        EXPECT_EQ(RunKernel(GetParam().filter, stream, stride, count % 3).clamped, expected)
            << c.name << ", stride " << stride << ", count " << count;
        (expected != 0 ? someClamped : someNot) = true;
      }
    }
  }
  EXPECT_TRUE(someClamped && someNot) << "the cases must clamp somewhere and not everywhere";
}

// Clamped outputs placed where the vector kernels change gear: the first
// outputs, the edges of their 1024-output chunks, the last vectors and the
// outputs left over after them. One full-scale input sample per target sits
// 50 samples of its channel before it, where the centre tap (1.7337) takes it
// past the range; every sample of one channel has the same sign, so that
// neighbouring targets add up rather than cancel. The other channel (or a
// second run, at stride 1) clamps the other way.
TEST_P(AnyKernelTest, CountsClampedOutputsAtChunkEdgesAndInTailsBothWays) {
  constexpr std::size_t kCentre = kReach / 2;
  for (const std::size_t stride : {1U, 2U}) {
    for (const bool negativeFirst : {false, true}) {
      for (const std::size_t count : {1U, 2U, 9U, 31U, 1024U, 1025U, 1030U, 2049U, 3001U}) {
        const std::size_t history = kReach * stride;
        Samples stream(history + count, 0);
        std::vector<std::size_t> targets;
        for (const std::size_t j : std::initializer_list<std::size_t>{
                 0, 1, 2, 1022, 1023, 1024, 1025, 2047, 2048, count - 3, count - 2, count - 1}) {
          if (j >= count || std::find(targets.begin(), targets.end(), j) != targets.end()) continue;
          targets.push_back(j);
          const bool negative = (j % stride == 1) != negativeFirst;
          stream[history + j - kCentre * stride] = negative ? -32768 : 32767;
        }
        const std::string what = "stride " + std::to_string(stride) + ", count " +
                                 std::to_string(count) + (negativeFirst ? ", negative" : "");
        // The fixture does what it says: each target's value lies beyond the
        // range, on its channel's side.
        const std::vector<std::int32_t> values =
            ReferenceQuotients(stream, static_cast<unsigned>(stride));
        for (const std::size_t j : targets) {
          const std::int32_t value = values[history + j];
          const bool negative = (j % stride == 1) != negativeFirst;
          EXPECT_TRUE(negative ? value < -32768 : value > 32767) << what << ", output " << j;
        }
        const std::size_t expected =
            ReferenceClampedCount(stream, static_cast<unsigned>(stride), history);
        ASSERT_GE(expected, targets.size()) << what;
        EXPECT_EQ(RunKernel(GetParam().filter, stream, stride, count % 3, 1).clamped, expected)
            << what;
      }
    }
  }
}

// A stream filtered in two calls, the second reading its history from the
// end of the first's input, gives what one call gives: the kernels take
// exactly the history before `newest`, wherever a call starts within their
// vectors, blocks and chunks.
TEST_P(AnyKernelTest, SplitCallsCarryTheHistoryOver) {
  for (const std::size_t stride : {1U, 2U}) {
    const std::size_t history = kReach * stride;
    const std::size_t count = 2600;
    const Samples stream = RandomSamples(history + count, 77U + static_cast<std::uint32_t>(stride));
    const KernelRun whole = RunKernel(FilterSpanReference, stream, stride);
    ASSERT_GT(whole.clamped, 0U) << "full-scale noise clamps somewhere";
    for (const std::size_t split :
         {1U, 2U, 15U, 16U, 17U, 100U, 101U, 255U, 256U, 257U, 1023U, 1024U, 1025U, 2599U}) {
      // Each call's input: its own outputs' samples and the history before
      // them, which for the second call lies in the first call's range.
      const Samples firstInput(stream.begin(),
                               stream.begin() + static_cast<std::ptrdiff_t>(history + split));
      const Samples secondInput(stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end());
      const KernelRun first = RunKernel(GetParam().filter, firstInput, stride, split % 5);
      const KernelRun second = RunKernel(GetParam().filter, secondInput, stride, 0, split % 7);
      Samples joined = first.out;
      joined.insert(joined.end(), second.out.begin(), second.out.end());
      const std::ptrdiff_t at = FirstDifference(joined, whole.out);
      EXPECT_EQ(at, -1) << "stride " << stride << ", split at " << split << ": output " << at;
      EXPECT_EQ(first.clamped + second.clamped, whole.clamped)
          << "stride " << stride << ", split at " << split;
    }
  }
}

TEST_P(AnyKernelTest, ZeroCountWritesNothing) {
  for (const std::size_t stride : {1U, 2U}) {
    const Samples historyOnly(kReach * stride, 1000);
    const KernelRun run = RunKernel(GetParam().filter, historyOnly, stride, 0, 3);
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(run.clamped, 0U);
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, VectorKernelTest, testing::ValuesIn(VectorKernels()),
                         ParamName<Kernel>);
INSTANTIATE_TEST_SUITE_P(Kernels, AnyKernelTest, testing::ValuesIn(AllKernels()),
                         ParamName<Kernel>);
// Without vector kernels there is nothing to compare with the reference.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(VectorKernelTest);

TEST(FilterSpanDispatchTest, BestKernelIsTheFastestTheCpuRuns) {
  const FilterSpanFn best = BestFilterSpan();
  EXPECT_EQ(BestFilterSpan(), best);
#if defined(LIVEFIR_HAVE_X86_KERNELS)
  FilterSpanFn expected = FilterSpanSse2;
  if (CpuHasAvx2()) expected = FilterSpanAvx2;
  if (CpuHasAvx512Bw()) expected = FilterSpanAvx512Bw;
  if (CpuHasAvx512Vnni()) expected = FilterSpanAvx512Vnni;
  EXPECT_EQ(best, expected) << "chose " << FilterSpanName(best);
#else
  EXPECT_EQ(best, FilterSpanReference);
#endif
}

std::size_t NotAKernel(const std::int16_t*, std::int16_t*, std::size_t, std::size_t,
                       const std::int32_t*) {
  return 0;
}

TEST(FilterSpanDispatchTest, KnowsWhichKernelsRunHere) {
  for (const Kernel& kernel : AllKernels()) {
    EXPECT_EQ(FilterSpanRunsHere(kernel.filter), kernel.runsHere()) << kernel.name;
  }
  EXPECT_TRUE(FilterSpanRunsHere(BestFilterSpan()));
  EXPECT_FALSE(FilterSpanRunsHere(NotAKernel));
  EXPECT_FALSE(FilterSpanRunsHere(nullptr));
}

TEST(FilterSpanDispatchTest, KernelsAreNamed) {
  for (const Kernel& kernel : AllKernels()) {
    EXPECT_STREQ(FilterSpanName(kernel.filter), kernel.name);
  }
  EXPECT_STREQ(FilterSpanName(NotAKernel), "unknown");
  EXPECT_STREQ(FilterSpanName(nullptr), "unknown");
}

#if defined(LIVEFIR_HAVE_X86_KERNELS)

struct Division {
  const char* name;
  void (*divide)(const std::int32_t*, std::int32_t*, std::size_t);
  bool (*runsHere)();
};

void PrintTo(const Division& division, std::ostream* os) { *os << division.name; }

class DivisionTest : public testing::TestWithParam<Division> {
 protected:
  void SetUp() override {
    if (!GetParam().runsHere()) GTEST_SKIP() << GetParam().name << " does not run on this CPU";
  }

  // Divides all of `sums` with the helper and expects what `/` gives.
  void ExpectExact(const std::vector<std::int32_t>& sums) {
    std::vector<std::int32_t> quotients(sums.size());
    GetParam().divide(sums.data(), quotients.data(), sums.size());
    for (std::size_t i = 0; i < sums.size(); ++i) {
      ASSERT_EQ(quotients[i], sums[i] / 10000) << "n = " << sums[i];
    }
  }
};

// The filter's sums, plus the rounding offset, lie in this range.
constexpr std::int32_t kLowestRounded = -1255169808 + 5000;
constexpr std::int32_t kHighestRounded = 1255148367 + 5000;

TEST_P(DivisionTest, RoundsHalfUpAndTruncatesTowardZero) {
  struct Row {
    std::int32_t sum;  // before the rounding offset
    std::int32_t sample;
  };
  constexpr Row kRows[] = {
      {5000, 1},
      {4999, 0},
      {-15000, -1},
      {-14999, 0},
      {-25000, -2},
      {0, 0},
      {-5000, 0},
      {-5001, 0},
      {14999, 1},
      {15000, 2},
      {-1255169808, -125516},
      {1255148367, 125515},
  };
  std::vector<std::int32_t> rounded;
  for (const Row& row : kRows) rounded.push_back(row.sum + 5000);
  std::vector<std::int32_t> quotients(rounded.size());
  GetParam().divide(rounded.data(), quotients.data(), rounded.size());
  for (std::size_t i = 0; i < rounded.size(); ++i) {
    EXPECT_EQ(quotients[i], kRows[i].sample) << "sum " << kRows[i].sum;
  }
}

TEST_P(DivisionTest, ExactAcrossTheRangeOfTheSums) {
  std::vector<std::int32_t> sums;
  // Every value around the ends of the range, around zero, and around the
  // ends of the 32-bit range, which the proof covers too.
  const auto window = [&sums](std::int64_t centre, std::int64_t radius) {
    const std::int64_t lowest = std::max<std::int64_t>(centre - radius, INT32_MIN);
    const std::int64_t highest = std::min<std::int64_t>(centre + radius, INT32_MAX);
    for (std::int64_t n = lowest; n <= highest; ++n) sums.push_back(static_cast<std::int32_t>(n));
  };
  window(kLowestRounded, 30000);
  window(kHighestRounded, 30000);
  window(0, 30000);
  window(INT32_MIN, 30000);
  window(INT32_MAX, 30000);
  // Every multiple of 10000 in the range and its two neighbours: where a
  // truncation that is off by one would show.
  for (std::int64_t n = kLowestRounded / 10000 * 10000; n <= kHighestRounded; n += 10000) {
    for (const std::int64_t near : {n - 1, n, n + 1})
      sums.push_back(static_cast<std::int32_t>(near));
  }
  // A dense random sample of the rest; an odd count exercises the tail.
  std::mt19937 random(20240601);
  std::uniform_int_distribution<std::int32_t> anywhere(kLowestRounded, kHighestRounded);
  for (int i = 0; i < 2'000'001; ++i) sums.push_back(anywhere(random));
  ExpectExact(sums);
}

INSTANTIATE_TEST_SUITE_P(Kernels, DivisionTest,
                         testing::Values(Division{"sse2", DivideBy10000Sse2, Always},
                                         Division{"avx2", DivideBy10000Avx2, CpuHasAvx2},
                                         Division{"avx512", DivideBy10000Avx512, CpuHasAvx512Bw}),
                         ParamName<Division>);

#endif  // LIVEFIR_HAVE_X86_KERNELS

}  // namespace
}  // namespace livefir::dsp
