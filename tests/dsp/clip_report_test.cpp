// The share of clipped samples that both programs print after a run: of all
// output samples, to two decimals, and its rounding at both ends.
#include "dsp/clip_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace livefir::dsp {
namespace {

TEST(ClipShareTest, IsTheShareOfAllOutputToTwoDecimalsAndNeverRoundsToNoneOrAll) {
  const struct {
    std::uint64_t clamped;
    std::uint64_t samples;
    const char* share;
  } cases[] = {
      {0, 0, "0.00%"},
      {0, 88200, "0.00%"},
      {12345, 41150000, "0.03%"},
      {1, 200, "0.50%"},
      {2, 3, "66.67%"},
      {17640, 17640, "100.00%"},
      // A tiny share: one sample in a minute of stereo would round to none.
      {1, 88200 * 60, "<0.01%"},
      {49, 1000000, "<0.01%"},
      // Rounds up to the smallest share that is shown.
      {5, 100000, "0.01%"},
      // A huge share: one sample short of all would round to all.
      {999999, 1000000, ">99.99%"},
      {99994, 100000, "99.99%"},
      // Beyond 32 bits, as a long run counts.
      {5000000000ULL, 10000000000ULL, "50.00%"},
      {1, 1ULL << 40, "<0.01%"},
      {(1ULL << 40) - 1, 1ULL << 40, ">99.99%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(FormatClipShare(c.clamped, c.samples).text), c.share)
        << c.clamped << " of " << c.samples;
  }
}

}  // namespace
}  // namespace livefir::dsp
