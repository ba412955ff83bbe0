#include "stress/judge.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/reference_filter.h"

namespace livefir::stress {

namespace {

// Samples of one channel that the oldest tap reaches back, in interleaved
// slots: 100 frames of two channels.
constexpr std::size_t kTapReach = 200;

const std::string kAnnouncement = pipeline::Announcement();

}  // namespace

Samples CapturedBlock(std::int64_t k) {
  Samples block(kBlockSamples, 0);
  if (k < 0) return block;
  const std::uint64_t first = static_cast<std::uint64_t>(k) * kBlockSamples;
  for (std::size_t i = 0; i < kBlockSamples; ++i) block[i] = audio::fake::StampedSample(first + i);
  return block;
}

// The filter's output for the block `current` when the block before it was
// `previous`: only the last kTapReach samples of `previous` reach into it.
Samples FilteredBlock(const Samples& previous, const Samples& current) {
  Samples window(previous.end() - kTapReach, previous.end());
  window.insert(window.end(), current.begin(), current.end());
  const Samples filtered = test::ReferenceFilter(window, 2);
  return Samples(filtered.begin() + kTapReach, filtered.end());
}

ExpectedStream& Expected() {
  static ExpectedStream stream;
  return stream;
}

namespace {

std::string BlockDifference(const std::int16_t* got, const Samples& want) {
  for (std::size_t i = 0; i < kBlockSamples; ++i) {
    if (got[i] != want[i]) {
      return "slot " + std::to_string(i) + " is " + std::to_string(got[i]) + ", not " +
             std::to_string(want[i]);
    }
  }
  return {};
}

// What the last block of a run may hold instead of output block n, when the
// shutdown's single releases reached it:
//  * with n == 0, zeros: the filter left before its first pass and released
//    the playback thread with its untouched output buffer;
//  * the filter of a stale block: the capture thread, leaving, released the
//    filter with the buffer of its header 0, which holds one of the blocks
//    j = n - 3 .. n + 2 (the ring has three headers, and up to three of them
//    may be done but not yet queued), or zeros if it was never filled.
// Either release is the last block the filter hands over, so no block can
// follow it.
bool IsShutdownBlock(const std::int16_t* got, std::int64_t n) {
  const auto matches = [got](const Samples& candidate) {
    return std::equal(candidate.begin(), candidate.end(), got);
  };
  if (n == 0 && matches(Samples(kBlockSamples, 0))) return true;
  const Samples previous = CapturedBlock(n - 1);
  for (std::int64_t j = std::max<std::int64_t>(n - 3, -1); j <= n + 2; ++j) {
    if (j != n && matches(FilteredBlock(previous, CapturedBlock(j)))) return true;
  }
  return false;
}

}  // namespace

std::string CheckPlayed(const Samples& played) {
  if (played.size() % kBlockSamples != 0) {
    return "played " + std::to_string(played.size()) + " samples, not whole blocks";
  }
  const std::size_t blocks = played.size() / kBlockSamples;
  for (std::size_t p = 0; p < blocks; ++p) {
    const std::int16_t* got = played.data() + p * kBlockSamples;
    const std::string difference = BlockDifference(got, Expected().Block(p));
    if (difference.empty()) continue;
    const bool last = p + 1 == blocks;
    if (last && p >= kSilentBlocks &&
        IsShutdownBlock(got, static_cast<std::int64_t>(p - kSilentBlocks))) {
      continue;
    }
    std::string fault =
        "played block " + std::to_string(p) + " of " + std::to_string(blocks) + ": " + difference;
    // Name the block it is, if it is one that belongs elsewhere, or else the
    // inputs it was filtered from, if they were the wrong ones.
    std::string which;
    for (std::size_t q = p > 4 ? p - 4 : 0; q <= p + 4 && which.empty(); ++q) {
      if (q != p && BlockDifference(got, Expected().Block(q)).empty()) {
        which = "it is block " + std::to_string(q);
      }
    }
    const auto n = static_cast<std::int64_t>(p) - static_cast<std::int64_t>(kSilentBlocks);
    for (std::int64_t a = n - 4; a <= n + 4 && which.empty() && n >= 0; ++a) {
      for (std::int64_t b = std::max<std::int64_t>(n - 4, -1); b <= n + 4 && which.empty(); ++b) {
        if (BlockDifference(got, FilteredBlock(CapturedBlock(a), CapturedBlock(b))).empty()) {
          which = "it is input " + std::to_string(b) + " filtered after input " +
                  std::to_string(a) + ", where input " + std::to_string(n) + " after " +
                  std::to_string(n - 1) + " belongs";
        }
      }
    }
    if (!which.empty()) fault += " (" + which + ")";
    std::string wrong;
    for (std::size_t q = p; q < blocks; ++q) {
      if (!BlockDifference(played.data() + q * kBlockSamples, Expected().Block(q)).empty()) {
        wrong += " " + std::to_string(q);
      }
    }
    fault += "; wrong blocks:" + wrong;
    return fault;
  }
  return {};
}

std::string CheckCalls(const std::vector<std::string>& calls, bool ran) {
  for (const std::string prefix : {"in:", "out:"}) {
    int opens = 0;
    int closes = 0;
    bool reset = false;
    for (const std::string& call : calls) {
      if (call.rfind(prefix, 0) != 0) continue;
      const std::string what = call.substr(prefix.size());
      if (what == "open") ++opens;
      if (what == "close") ++closes;
      if (what == "reset") reset = true;
      if (what.rfind("add", 0) == 0 || what == "start") {
        if (reset) return prefix + what + " after the reset";
        if (!ran) return prefix + what + " though the program never ran";
      }
    }
    if (opens != closes) {
      return prefix + " opened " + std::to_string(opens) + " times, closed " +
             std::to_string(closes) + " times";
    }
  }
  return {};
}

void Judge(const Plan& plan, const Outcome& outcome) {
  const bool construction = ConstructionFault(plan.fault);
  const bool failure = construction || outcome.stopFired || outcome.failInjected;
  EXPECT_EQ(outcome.exitStatus, failure ? pipeline::kExitFailure : pipeline::kExitNormal);

  std::string text = kAnnouncement;
  if (plan.fault == Fault::kOpenIn) text = "Can not open wave in device\n";
  if (plan.fault == Fault::kOpenOut) text = "Can not open wave out device\n";
  if (plan.fault == Fault::kThreadCreation) text.clear();
  // A stop signal set by the test thread early enough stops the program
  // before it starts anything.
  if (plan.fault == Fault::kStopFromTest && outcome.text.empty()) text.clear();
  EXPECT_EQ(outcome.text, text);

  // A device failure is reported when it ended the stream, which it may not
  // have: the stream can have stopped for another reason before the device
  // worker saw it. Only the failed device is ever named.
  if (outcome.failInjected && !outcome.reports.empty()) {
    EXPECT_EQ(outcome.reports, plan.failing == Direction::kCapture
                                   ? "livefir: wave in device failed\n"
                                   : "livefir: wave out device failed\n");
  } else {
    EXPECT_EQ(outcome.reports, "");
  }

  const bool ran = outcome.text == kAnnouncement;
  if (!ran) {
    EXPECT_EQ(outcome.readKeyCalls, 0) << "a key wait after a failed construction";
  } else if (!failure || outcome.readKeyCalls != 0) {
    // A failure may end the program before its key wait; otherwise the wait
    // reads every key through the space, and none after it.
    EXPECT_EQ(outcome.readKeyCalls, static_cast<int>(plan.keysThroughSpace));
  }

  if (!ran) {
    EXPECT_TRUE(outcome.played.empty()) << outcome.played.size() << " samples played";
  }
  const std::string played = CheckPlayed(outcome.played);
  EXPECT_TRUE(played.empty()) << played;
  const std::string calls = CheckCalls(outcome.calls, ran);
  EXPECT_TRUE(calls.empty()) << calls;
}

}  // namespace livefir::stress
