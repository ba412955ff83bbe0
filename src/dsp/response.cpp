#include "dsp/response.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace livefir::dsp {

namespace {

// Degrees above -180 within which a phase is given as 180.
constexpr double kPhaseMargin = 1e-9;

}  // namespace

ResponsePoint ResponseAt(std::span<const std::int32_t> taps, std::int32_t scale, double sampleRate,
                         double frequencyHz) {
  double real = 0.0;
  double imaginary = 0.0;
  for (std::size_t k = 0; k < taps.size(); ++k) {
    // The angle of tap k, reduced to one turn before it is scaled by 2 pi:
    // f * k is exact for the grid's whole frequencies, and the reduction
    // keeps the large angles of the late taps as accurate as the early ones'.
    const double turns = std::fmod(frequencyHz * static_cast<double>(k), sampleRate) / sampleRate;
    const double angle = 2.0 * std::numbers::pi * turns;
    const double tap = static_cast<double>(taps[k]);
    real += tap * std::cos(angle);
    imaginary -= tap * std::sin(angle);
  }
  ResponsePoint point;
  point.frequencyHz = frequencyHz;
  const double magnitude = std::hypot(real, imaginary) / static_cast<double>(scale);
  if (magnitude == 0.0) {
    point.gainDb = -std::numeric_limits<double>::infinity();
    return point;
  }
  point.gainDb = 20.0 * std::log10(magnitude);
  const double phase = std::atan2(imaginary, real) * (180.0 / std::numbers::pi);
  // atan2 gives -180 for a negative real part and a negative zero, and a
  // hair above it for a slightly negative imaginary part, which 32-bit x86
  // (computing in 80 bits) can still round to -180 once stored: the margin
  // turns both into 180, the same angle.
  point.phaseDeg = phase < -180.0 + kPhaseMargin ? std::min(phase + 360.0, 180.0) : phase;
  return point;
}

std::vector<ResponsePoint> ResponseGrid(std::span<const std::int32_t> taps, std::int32_t scale,
                                        double sampleRate, double stepHz) {
  const double nyquist = sampleRate / 2.0;
  std::vector<ResponsePoint> grid;
  // Each frequency is i * step rather than a running sum, so that no
  // rounding accumulates along the grid.
  for (std::size_t i = 0;; ++i) {
    const double frequency = static_cast<double>(i) * stepHz;
    if (frequency >= nyquist) break;
    grid.push_back(ResponseAt(taps, scale, sampleRate, frequency));
  }
  grid.push_back(ResponseAt(taps, scale, sampleRate, nyquist));
  return grid;
}

}  // namespace livefir::dsp
