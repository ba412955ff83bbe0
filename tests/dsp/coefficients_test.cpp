// The coefficient table: the integer taps that FillScaledCoefficients derives
// from the doubles, and the properties the kernels rely on.
#include "dsp/coefficients.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <iterator>

#include "support/scaled_taps.h"

namespace livefir::dsp {
namespace {

// Taken during static initialisation, before any test has filled the table.
const std::array<std::int32_t, kTapCount> scaledBeforeFirstFill = std::to_array(ScaledCoefficients);

class CoefficientsTest : public testing::Test {
 protected:
  void SetUp() override { FillScaledCoefficients(); }

  static std::array<std::int32_t, kTapCount> Scaled() { return std::to_array(ScaledCoefficients); }
};

TEST(CoefficientsBeforeFillTest, ScaledTableIsZeroUntilFirstFilled) {
  for (std::size_t k = 0; k < kTapCount; ++k) EXPECT_EQ(scaledBeforeFirstFill[k], 0) << "k=" << k;
}

// Against the taps as they must come out, typed in from the design.
TEST_F(CoefficientsTest, FillReproducesTheIntegerColumn) {
  static_assert(test::kTaps == kTapCount);
  for (std::size_t k = 0; k < kTapCount; ++k) {
    EXPECT_EQ(ScaledCoefficients[k], test::ScaledTap(k)) << "k=" << k;
  }
}

TEST_F(CoefficientsTest, BothTablesAreSymmetric) {
  for (std::size_t k = 0; k < kTapCount; ++k) {
    const std::size_t mirror = kTapCount - 1 - k;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(FilterCoefficients[k]),
              std::bit_cast<std::uint64_t>(FilterCoefficients[mirror]))
        << "k=" << k;
    EXPECT_EQ(ScaledCoefficients[k], ScaledCoefficients[mirror]) << "k=" << k;
  }
}

TEST_F(CoefficientsTest, SumsAndSignsMatchTheFilterGain) {
  std::int64_t sum = 0;
  std::int64_t positive = 0;
  std::int64_t negative = 0;
  int negatives = 0;
  double doubleSum = 0.0;
  for (std::size_t k = 0; k < kTapCount; ++k) {
    const std::int32_t tap = ScaledCoefficients[k];
    EXPECT_NE(tap, 0) << "k=" << k;
    // The sign of each integer tap follows its double.
    EXPECT_EQ(tap < 0, FilterCoefficients[k] < 0.0) << "k=" << k;
    sum += tap;
    if (tap > 0) positive += tap;
    if (tap < 0) {
      negative -= tap;
      ++negatives;
    }
    doubleSum += FilterCoefficients[k];
  }
  EXPECT_EQ(sum, 21441);
  EXPECT_EQ(positive, 29873);
  EXPECT_EQ(negative, 8432);
  EXPECT_EQ(negatives, 20);
  EXPECT_NEAR(doubleSum, 2.14201854, 1e-12);
  EXPECT_EQ(*std::max_element(std::begin(ScaledCoefficients), std::end(ScaledCoefficients)),
            ScaledCoefficients[50]);
}

// The vector kernels multiply the taps as 16-bit values and sum in 32 bits.
TEST_F(CoefficientsTest, TapsFitSixteenBitsAndNoDotProductOverflows) {
  std::int64_t highest = 0;
  std::int64_t lowest = 0;
  for (const std::int32_t tap : ScaledCoefficients) {
    EXPECT_GT(tap, -32768);
    EXPECT_LE(tap, 32767);
    highest += tap > 0 ? std::int64_t{tap} * 32767 : std::int64_t{tap} * -32768;
    lowest += tap > 0 ? std::int64_t{tap} * -32768 : std::int64_t{tap} * 32767;
  }
  EXPECT_EQ(highest, 1255148367);
  EXPECT_EQ(lowest, -1255169808);
  EXPECT_LT(highest + 5000, std::int64_t{INT32_MAX});
}

TEST_F(CoefficientsTest, FillingAgainWritesTheSameValues) {
  const auto first = Scaled();
  FillScaledCoefficients();
  EXPECT_EQ(Scaled(), first);

  // Every entry is written, whatever the table held before.
  std::fill(std::begin(ScaledCoefficients), std::end(ScaledCoefficients), 12345);
  FillScaledCoefficients();
  EXPECT_EQ(Scaled(), first);
}

}  // namespace
}  // namespace livefir::dsp
