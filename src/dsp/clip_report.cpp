/*
 * Turns a count of clamped samples into percentage text and replaces it where rounding would
 * mislead.
 */
#include "dsp/clip_report.h"

#include <cstdio>
#include <cstring>

namespace livefir::dsp {

ClipShare FormatClipShare(std::uint64_t clamped, std::uint64_t samples) {
  ClipShare share{};
  const double percent =
      samples == 0 ? 0.0 : 100.0 * static_cast<double>(clamped) / static_cast<double>(samples);
  std::snprintf(share.text, sizeof share.text, "%.2f%%", percent);
  // Comparing the printed text catches exactly what rounding hid: 1 of 100000 is 0.001, prints
  // 0.00% and becomes <0.01%.
  if (clamped != 0 && std::strcmp(share.text, "0.00%") == 0) {
    std::snprintf(share.text, sizeof share.text, "<0.01%%");
  } else if (clamped < samples && std::strcmp(share.text, "100.00%") == 0) {
    std::snprintf(share.text, sizeof share.text, ">99.99%%");
  }
  return share;
}

}  // namespace livefir::dsp
