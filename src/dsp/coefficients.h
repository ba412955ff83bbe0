// The fixed 101-tap FIR filter that every audio channel passes through, as
// double-precision coefficients and in the scaled integer form that the
// sample loop multiplies with.
#pragma once

#include <cstddef>
#include <cstdint>

namespace livefir::dsp {

inline constexpr std::size_t kTapCount = 101;

// The fixed-point scale of the integer taps: an output sample is the dot
// product with ScaledCoefficients divided by kTapScale (after adding half of
// it), so the filter's gain is that of the taps over kTapScale.
inline constexpr std::int32_t kTapScale = 10000;

// The filter's coefficients. Entry k weighs the sample that lies k sampling
// periods before the newest sample of the same channel (entry 0 weighs the
// newest). Symmetric: entry k equals entry 100 - k bit for bit, so the filter
// has linear phase with a delay of 50 samples. Read-only; any thread may read.
extern const double FilterCoefficients[kTapCount];

// FilterCoefficients scaled by 10000, as signed 32-bit integers; the sum of a
// dot product with them, plus 5000 and divided by 10000, is one output
// sample. Zero until FillScaledCoefficients has run. Every entry fits in 16
// bits, and a dot product of 101 signed 16-bit samples with the table lies in
// [-1255169808, 1255148367], so no sum overflows 32 bits.
// Written only by FillScaledCoefficients; the filter thread alone writes and
// reads it while it runs.
extern std::int32_t ScaledCoefficients[kTapCount];

// Sets ScaledCoefficients[k], for k = 0..100 in this order, to
// trunc(FilterCoefficients[k] * 10000 + 0.5) evaluated in double precision.
// That is rounding to nearest for positive coefficients, while negative ones
// land one step closer to zero (-0.06452805 gives -644). Calling it again
// writes the same values. Not thread-safe against readers of the table: call
// it on the thread that filters, before filtering.
void FillScaledCoefficients();

}  // namespace livefir::dsp
