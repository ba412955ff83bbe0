// The filter's frequency response, computed from the integer taps that the
// kernels multiply with and the scale they divide by, so that it describes
// what the program does rather than the design the taps came from. Pure
// functions: any thread may call them; not for the streaming path (the grid
// allocates).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace livefir::dsp {

// The response at one frequency.
struct ResponsePoint {
  double frequencyHz = 0.0;
  // 20 log10 |H|; minus infinity where the response is exactly zero.
  double gainDb = 0.0;
  // arg H in degrees, in (-180, 180] (within 1e-9 of -180 it is given as
  // 180); 0 where the response is exactly zero.
  double phaseDeg = 0.0;
};

// The response of out[n] = sum_k taps[k] * in[n - k] / scale at frequencyHz,
// for a stream of sampleRate samples per second: H(f) = sum_k taps[k] / scale
// * exp(-i 2 pi f k / sampleRate). Tap k weighs the sample k periods before
// the newest, as in ScaledCoefficients. The kernels' rounding of each sum to
// an integer (an error of at most one step) is not part of it, nor is the
// clamping of loud output to 16 bits.
ResponsePoint ResponseAt(std::span<const std::int32_t> taps, std::int32_t scale, double sampleRate,
                         double frequencyHz);

// ResponseAt on the grid 0, stepHz, 2 stepHz, ... up to sampleRate / 2, which
// is the last row whether or not it lies on the grid. Rows are in ascending
// frequency. stepHz > 0 and sampleRate > 0.
std::vector<ResponsePoint> ResponseGrid(std::span<const std::int32_t> taps, std::int32_t scale,
                                        double sampleRate, double stepHz);

}  // namespace livefir::dsp
