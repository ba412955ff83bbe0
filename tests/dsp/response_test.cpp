// The frequency response: what it must be for tap tables whose response is
// known (a pure delay, the DC sum), the filter's own linear phase, the grid,
// and agreement with what the reference kernel does to a sine wave.
#include "dsp/response.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include "dsp/coefficients.h"
#include "dsp/filter_kernel.h"

namespace livefir::dsp {
namespace {

using Taps = std::array<std::int32_t, kTapCount>;

Taps FilterTaps() {
  FillScaledCoefficients();
  Taps taps{};
  std::copy(std::begin(ScaledCoefficients), std::end(ScaledCoefficients), taps.begin());
  return taps;
}

// a - b as an angle in degrees, in [-180, 180).
double AngleDifference(double a, double b) {
  const double d = std::fmod(a - b, 360.0);
  const double wrapped = d < -180.0 ? d + 360.0 : (d >= 180.0 ? d - 360.0 : d);
  return wrapped;
}

// The phase of a delay of `samples` at f: -360 f samples / rate degrees.
double DelayPhase(double samples, double frequency, double rate) {
  return -360.0 * frequency * samples / rate;
}

TEST(ResponseTest, DcGainIsTheTapSumOverTheScale) {
  const Taps taps = FilterTaps();
  std::int64_t sum = 0;
  for (const std::int32_t tap : taps) sum += tap;
  ASSERT_EQ(sum, 21441);  // +6.62 dB
  for (const double rate : {8000.0, 44100.0, 48000.0}) {
    SCOPED_TRACE(rate);
    const ResponsePoint dc = ResponseAt(taps, kTapScale, rate, 0.0);
    EXPECT_DOUBLE_EQ(dc.gainDb, 20.0 * std::log10(static_cast<double>(sum) / kTapScale));
    EXPECT_EQ(dc.phaseDeg, 0.0);
  }
  // A negative sum is a phase of 180 degrees, never -180.
  std::array<std::int32_t, 3> negative{-3000, -4000, -3000};
  const ResponsePoint inverted = ResponseAt(negative, kTapScale, 44100.0, 0.0);
  EXPECT_NEAR(inverted.gainDb, 0.0, 1e-12);
  EXPECT_EQ(inverted.phaseDeg, 180.0);
}

TEST(ResponseTest, APureDelayHasUnitGainAndAPhaseFallingWithItsLength) {
  const struct {
    std::size_t delay;
    std::int32_t tap;
    double rate;
  } cases[] = {
      {0, kTapScale, 44100.0},   {1, kTapScale, 44100.0},   {7, kTapScale / 2, 44100.0},
      {50, kTapScale, 44100.0},  {100, kTapScale, 44100.0}, {50, kTapScale, 8000.0},
      {33, -kTapScale, 48000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "delay " << c.delay << ", tap " << c.tap << ", rate " << c.rate);
    Taps taps{};
    taps[c.delay] = c.tap;
    const double gain = 20.0 * std::log10(std::abs(static_cast<double>(c.tap)) / kTapScale);
    const double sign = c.tap < 0 ? 180.0 : 0.0;
    for (const ResponsePoint& point : ResponseGrid(taps, kTapScale, c.rate, 7.0)) {
      ASSERT_NEAR(point.gainDb, gain, 1e-9) << point.frequencyHz << " Hz";
      ASSERT_NEAR(AngleDifference(
                      point.phaseDeg,
                      DelayPhase(static_cast<double>(c.delay), point.frequencyHz, c.rate) + sign),
                  0.0, 1e-7)
          << point.frequencyHz << " Hz";
      ASSERT_GT(point.phaseDeg, -180.0);
      ASSERT_LE(point.phaseDeg, 180.0);
    }
  }
}

TEST(ResponseTest, TheFiltersPhaseIsThatOfItsCentreTapDelay) {
  // Symmetric taps: H(f) = A(f) exp(-i 2 pi f 50 / rate) with A real, and A
  // stays positive (the gain never comes near -inf), so the phase is the
  // delay's alone: linear phase with a group delay of 50 samples.
  const Taps taps = FilterTaps();
  for (const ResponsePoint& point : ResponseGrid(taps, kTapScale, 44100.0, 1.0)) {
    ASSERT_NEAR(AngleDifference(point.phaseDeg, DelayPhase(50.0, point.frequencyHz, 44100.0)), 0.0,
                1e-7)
        << point.frequencyHz << " Hz";
  }
}

TEST(ResponseTest, AZeroOfTheResponseIsMinusInfinityWithPhaseZero) {
  // 1 - z^-2 vanishes at 0 Hz and at half the rate.
  const std::array<std::int32_t, 3> taps{kTapScale, 0, -kTapScale};
  for (const double frequency : {0.0, 22050.0}) {
    const ResponsePoint point = ResponseAt(taps, kTapScale, 44100.0, frequency);
    EXPECT_EQ(point.gainDb, -std::numeric_limits<double>::infinity()) << frequency;
    EXPECT_EQ(point.phaseDeg, 0.0) << frequency;
  }
}

TEST(ResponseTest, GridRunsFromZeroToHalfTheRateInEqualSteps) {
  const Taps taps = FilterTaps();
  const struct {
    double rate;
    double step;
    std::size_t rows;
    double last;
  } cases[] = {
      {44100.0, 1.0, 22051, 22050.0},
      {44100.0, 5.0, 4411, 22050.0},
      {44101.0, 1.0, 22052, 22050.5},  // the Nyquist row is off the grid
      {8000.0, 300.0, 15, 4000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz in steps of " << c.step);
    const std::vector<ResponsePoint> grid = ResponseGrid(taps, kTapScale, c.rate, c.step);
    ASSERT_EQ(grid.size(), c.rows);
    EXPECT_EQ(grid.back().frequencyHz, c.last);
    for (std::size_t i = 0; i + 1 < grid.size(); ++i) {
      ASSERT_EQ(grid[i].frequencyHz, static_cast<double>(i) * c.step);
    }
    const ResponsePoint direct = ResponseAt(taps, kTapScale, c.rate, grid[1].frequencyHz);
    EXPECT_EQ(grid[1].gainDb, direct.gainDb);
    EXPECT_EQ(grid[1].phaseDeg, direct.phaseDeg);
  }
}

// The gain and phase that the reference kernel gives a sine wave of a whole
// number of hertz, from one second of its output.
ResponsePoint MeasuredOnTheKernel(double frequency, const Taps& taps) {
  constexpr double kRate = 44100.0;
  constexpr std::size_t kLength = 44100;  // a whole number of periods
  constexpr double kAmplitude = 10000.0;  // the +6.6 dB peak stays below 32767
  const double omega = 2.0 * std::numbers::pi * frequency / kRate;
  std::vector<std::int16_t> input(kTapCount - 1 + kLength);
  for (std::size_t n = 0; n < input.size(); ++n) {
    const double t = static_cast<double>(n) - static_cast<double>(kTapCount - 1);
    input[n] = static_cast<std::int16_t>(std::lround(kAmplitude * std::cos(omega * t)));
  }
  std::vector<std::int16_t> output(kLength);
  FilterSpanReference(input.data() + kTapCount - 1, output.data(), kLength, 1, taps.data());
  double in = 0.0;
  double quadrature = 0.0;
  for (std::size_t n = 0; n < kLength; ++n) {
    const double angle = omega * static_cast<double>(n);
    in += output[n] * std::cos(angle);
    quadrature += output[n] * std::sin(angle);
  }
  // output ~ G A cos(omega n + phi) = G A (cos omega n cos phi - sin omega n sin phi).
  ResponsePoint point;
  point.frequencyHz = frequency;
  point.gainDb = 20.0 * std::log10(2.0 * std::hypot(in, quadrature) / (kAmplitude * kLength));
  point.phaseDeg = std::atan2(-quadrature, in) * 180.0 / std::numbers::pi;
  return point;
}

TEST(ResponseTest, AgreesWithWhatTheKernelDoesToASineWave) {
  const Taps taps = FilterTaps();
  // 0 dB crossings, the dips, the treble ripple, near half the rate.
  for (const double frequency : {100.0, 480.0, 725.0, 1536.0, 1778.0, 5000.0, 12337.0, 21000.0}) {
    SCOPED_TRACE(testing::Message() << frequency << " Hz");
    const ResponsePoint computed = ResponseAt(taps, kTapScale, 44100.0, frequency);
    const ResponsePoint measured = MeasuredOnTheKernel(frequency, taps);
    // The kernel's rounding of each output, and the input's, add an error
    // of about one step in 10000: far below a hundredth of a dB.
    EXPECT_NEAR(measured.gainDb, computed.gainDb, 0.005);
    EXPECT_NEAR(AngleDifference(measured.phaseDeg, computed.phaseDeg), 0.0, 0.05);
  }
}

}  // namespace
}  // namespace livefir::dsp
