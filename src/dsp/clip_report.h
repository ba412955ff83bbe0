// The share of the output that the clamp to the 16-bit range changed, as
// both programs say it after a run ("livefir: 12345 samples clipped
// (0.03%)"): the user learns that the input was too loud for the filter's
// gain.
#pragma once

#include <cstdint>

namespace livefir::dsp {

// A share as text, with its percent sign: "0.03%".
struct ClipShare {
  char text[16];
};

// clamped of samples (every output sample the filter computed, all channels
// together) as a percentage to two decimals. Rounding never says "none" or
// "all" when it was neither: a share that would read 0.00% reads <0.01%, and
// one that would read 100.00% without every sample clamped reads >99.99%.
// samples 0 (and so clamped 0) reads 0.00%. Any thread; no allocation.
ClipShare FormatClipShare(std::uint64_t clamped, std::uint64_t samples);

}  // namespace livefir::dsp
