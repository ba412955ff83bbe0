// The judge of the stress tests: what a run of the program on the fake
// devices must have played (three blocks of silence, then the filtered
// capture stream, nothing lost, repeated or reordered, but for the one block
// the shutdown may spoil), shown, reported and done with its devices, given
// its plan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stress/schedule.h"

namespace livefir::stress {

inline constexpr std::size_t kSilentBlocks = pipeline::kHeaderCount;

// Capture block k as the fake fills it: the stamped stream from sample
// k * kBlockSamples on. Block -1 is the silence the filter starts from.
Samples CapturedBlock(std::int64_t k);

// The filter's output for the block `current` when the block before it was
// `previous`: only the last 100 frames of `previous` reach into it.
Samples FilteredBlock(const Samples& previous, const Samples& current);

// Played block p of a run that loses nothing: silence, then output block
// p - kSilentBlocks. The same for every run, so it is computed once.
class ExpectedStream {
 public:
  const Samples& Block(std::size_t p) {
    while (blocks.size() <= p) {
      const std::size_t next = blocks.size();
      if (next < kSilentBlocks) {
        blocks.emplace_back(kBlockSamples, 0);
      } else {
        const auto n = static_cast<std::int64_t>(next - kSilentBlocks);
        blocks.push_back(FilteredBlock(CapturedBlock(n - 1), CapturedBlock(n)));
      }
    }
    return blocks[p];
  }

 private:
  std::vector<Samples> blocks;
};

// The one expected stream, for every run (test thread).
ExpectedStream& Expected();

// Empty when `played` is a prefix of the expected stream, except that its
// last block may be one that the shutdown's single releases produced (a
// stale input filtered, or zeros at the start); else what is wrong.
std::string CheckPlayed(const Samples& played);

// For each direction: an open is closed once, no buffer is handed over after
// the device was reset, and none at all when the program never ran.
std::string CheckCalls(const std::vector<std::string>& calls, bool ran);

// Expects (gtest) everything a run under plan must show in outcome: its exit
// status, its console text and reports, its key reads, what it played and
// what it did with the devices.
void Judge(const Plan& plan, const Outcome& outcome);

}  // namespace livefir::stress
