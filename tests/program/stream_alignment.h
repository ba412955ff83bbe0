// Follows a played stream along the stream it should be, allowing for gaps:
// where the two part, it looks ahead in both for the place where they meet
// again. A capture that lost input shows as expected samples skipped (plus
// the filter's transition over the seam, a few hundred output samples that
// match nothing); a playback that inserted something shows as output
// samples inserted. Used to check real-time runs, where an xrun may cost
// audio but must never cost more than a block or shuffle what remains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace livefir::test {

struct StreamGap {
  std::size_t outputAt;         // the output sample where the streams part
  std::size_t skippedExpected;  // expected samples that were not played
  std::size_t insertedOutput;   // played samples that match nothing expected
};

struct StreamAlignment {
  std::size_t matched = 0;  // output samples equal to their expected sample
  std::vector<StreamGap> gaps;
  // Empty if the whole output could be followed with gaps no longer than
  // maxGap samples each way; else where and why not.
  std::string problem;
};

// Follows output along expected (both interleaved stereo). Frames stay whole:
// a gap never moves one channel against the other.
StreamAlignment AlignStreams(const std::vector<std::int16_t>& output,
                             const std::vector<std::int16_t>& expected, std::size_t maxGap);

}  // namespace livefir::test
