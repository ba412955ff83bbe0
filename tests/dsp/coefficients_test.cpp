// The coefficient table: the integer taps that FillScaledCoefficients derives
// from the doubles, and the properties the kernels rely on.
#include "dsp/coefficients.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <iterator>

namespace livefir::dsp {
namespace {

// Taken during static initialisation, before any test has filled the table.
const std::array<std::int32_t, kTapCount> scaledBeforeFirstFill = std::to_array(ScaledCoefficients);

struct TapRow {
  std::size_t k;
  std::size_t mirror;
  std::int32_t scaled;
};

// The scaled taps as they must come out, one row per pair of equal taps.
constexpr TapRow kTapRows[] = {
    {0, 100, -644}, {1, 99, 129},   {2, 98, 127},    {3, 97, 130},   {4, 96, 137},   {5, 95, 146},
    {6, 94, 156},   {7, 93, 164},   {8, 92, 171},    {9, 91, 173},   {10, 90, 172},  {11, 89, 166},
    {12, 88, 155},  {13, 87, 140},  {14, 86, 122},   {15, 85, 102},  {16, 84, 80},   {17, 83, 60},
    {18, 82, 42},   {19, 81, 29},   {20, 80, 21},    {21, 79, 19},   {22, 78, 25},   {23, 77, 39},
    {24, 76, 61},   {25, 75, 90},   {26, 74, 124},   {27, 73, 163},  {28, 72, 204},  {29, 71, 244},
    {30, 70, 281},  {31, 69, 313},  {32, 68, 336},   {33, 67, 348},  {34, 66, 348},  {35, 65, 331},
    {36, 64, 302},  {37, 63, 257},  {38, 62, 197},   {39, 61, 124},  {40, 60, 40},   {41, 59, -52},
    {42, 58, -148}, {43, 57, -246}, {44, 56, -341},  {45, 55, -430}, {46, 54, -508}, {47, 53, -573},
    {48, 52, -622}, {49, 51, -652}, {50, 50, 17337},
};

class CoefficientsTest : public testing::Test {
 protected:
  void SetUp() override { FillScaledCoefficients(); }

  static std::array<std::int32_t, kTapCount> Scaled() { return std::to_array(ScaledCoefficients); }
};

TEST(CoefficientsBeforeFillTest, ScaledTableIsZeroUntilFirstFilled) {
  for (std::size_t k = 0; k < kTapCount; ++k) EXPECT_EQ(scaledBeforeFirstFill[k], 0) << "k=" << k;
}

TEST_F(CoefficientsTest, FillReproducesTheIntegerColumn) {
  static_assert(std::size(kTapRows) == 51);
  for (const TapRow& row : kTapRows) {
    EXPECT_EQ(ScaledCoefficients[row.k], row.scaled) << "k=" << row.k;
    EXPECT_EQ(ScaledCoefficients[row.mirror], row.scaled) << "k=" << row.mirror;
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
