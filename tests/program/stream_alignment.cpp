#include "program/stream_alignment.h"

#include <algorithm>
#include <unordered_map>

namespace livefir::test {

namespace {

// Samples that must agree for the streams to count as met again: far too
// many for filtered noise to agree by chance.
constexpr std::size_t kWindow = 256;
// The filter's 101 taps span 100 frames either side of a seam in its input.
constexpr std::size_t kSeam = 2 * 2 * 101;

constexpr std::uint64_t kBase = 0x100000001B3ULL;

std::uint64_t Power(std::size_t n) {
  std::uint64_t p = 1;
  for (std::size_t i = 0; i < n; ++i) p *= kBase;
  return p;
}

std::uint64_t Mix(std::int16_t sample) { return static_cast<std::uint16_t>(sample) + 1ULL; }

// Rolling hashes of every window of `length` samples starting in
// [from, last]: hash of the window at s is sum of x(s+i) * B^(length-1-i).
template <typename Visit>
void EachWindow(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t last,
                std::size_t length, Visit visit) {
  if (from + length > samples.size()) return;
  last = std::min(last, samples.size() - length);
  const std::uint64_t top = Power(length - 1);
  std::uint64_t hash = 0;
  for (std::size_t i = 0; i < length; ++i) hash = hash * kBase + Mix(samples[from + i]);
  for (std::size_t start = from;; ++start) {
    if (!visit(start, hash)) return;
    if (start == last) return;
    hash = (hash - Mix(samples[start]) * top) * kBase + Mix(samples[start + length]);
  }
}

}  // namespace

StreamAlignment AlignStreams(const std::vector<std::int16_t>& output,
                             const std::vector<std::int16_t>& expected, std::size_t maxGap) {
  StreamAlignment result;
  std::size_t o = 0;
  std::size_t e = 0;
  while (o < output.size()) {
    if (e < expected.size() && output[o] == expected[e]) {
      ++o;
      ++e;
      ++result.matched;
      continue;
    }
    // The streams part here. Look for a window of the output, starting no
    // further than a gap ahead, that equals a window of the expected stream
    // no further than a gap (and a seam) ahead, in the same channel.
    const std::size_t length = std::min(kWindow, output.size() - o);
    const std::size_t reach = maxGap + kSeam;
    std::unordered_multimap<std::uint64_t, std::size_t> ahead;
    EachWindow(expected, e, e + reach, length, [&](std::size_t start, std::uint64_t hash) {
      ahead.emplace(hash, start);
      return true;
    });
    bool met = false;
    EachWindow(output, o, o + reach, length, [&](std::size_t start, std::uint64_t hash) {
      const auto [first, last] = ahead.equal_range(hash);
      for (auto it = first; it != last; ++it) {
        const std::size_t there = it->second;
        if ((start - o) % 2 != (there - e) % 2) continue;  // a channel would slip
        if (!std::equal(output.begin() + static_cast<std::ptrdiff_t>(start),
                        output.begin() + static_cast<std::ptrdiff_t>(start + length),
                        expected.begin() + static_cast<std::ptrdiff_t>(there))) {
          continue;
        }
        result.gaps.push_back({o, there - e, start - o});
        o = start;
        e = there;
        met = true;
        return false;
      }
      return true;
    });
    if (!met) {
      result.problem = "from output sample " + std::to_string(o) + " (expected sample " +
                       std::to_string(e) + ") nothing within " + std::to_string(reach) +
                       " samples matches what was expected";
      return result;
    }
    const StreamGap& gap = result.gaps.back();
    if (gap.skippedExpected > maxGap + kSeam || gap.insertedOutput > maxGap) {
      result.problem = "at output sample " + std::to_string(gap.outputAt) + " a gap of " +
                       std::to_string(gap.skippedExpected) + " samples skipped and " +
                       std::to_string(gap.insertedOutput) + " inserted";
      return result;
    }
  }
  return result;
}

}  // namespace livefir::test
