// The chunked filter: however a stream is cut into chunks, and however many
// threads share a chunk, the output is the independent reference's, with
// every kernel this machine has.
#include "chunked_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dsp/coefficients.h"
#include "file/kernels_built.h"
#include "support/reference_filter.h"
#include "support/stepped_noise.h"

namespace livefir::file {
namespace {

using Samples = std::vector<std::int16_t>;

using test::SteppedNoise;

// Cuts `frames` frames into chunks whose sizes repeat `pattern`; a pattern
// of {0} means random sizes from 1 to maxChunk.
std::vector<std::size_t> Chunks(std::size_t frames, const std::vector<std::size_t>& pattern,
                                std::size_t maxChunk) {
  std::mt19937 random(7);
  std::vector<std::size_t> sizes;
  for (std::size_t done = 0, i = 0; done < frames; ++i) {
    std::size_t size = pattern[i % pattern.size()];
    if (size == 0) size = std::uniform_int_distribution<std::size_t>(1, maxChunk)(random);
    size = std::min(size, frames - done);
    sizes.push_back(size);
    done += size;
  }
  return sizes;
}

struct ChunkedRun {
  Samples output;
  std::uint64_t filtered;  // as the filter counted them
  std::uint64_t clamped;
};

ChunkedRun FilterInChunks(const Samples& input, unsigned channels,
                          const std::vector<std::size_t>& chunks, dsp::FilterSpanFn kernel,
                          unsigned threads) {
  const std::size_t maxChunk = *std::max_element(chunks.begin(), chunks.end());
  ChunkedFilter chunked(channels, maxChunk, kernel, threads);
  Samples output(input.size());
  std::size_t slot = 0;
  for (std::size_t frames : chunks) {
    const std::size_t slots = frames * channels;
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(slot), slots, chunked.InputArea());
    chunked.Filter(frames, output.data() + slot);
    slot += slots;
  }
  return {output, chunked.FilteredSamples(), chunked.ClampedSamples()};
}

class ChunkedFilterTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { dsp::FillScaledCoefficients(); }
};

TEST_P(ChunkedFilterTest, EqualsTheReferenceHoweverTheStreamIsCutAndShared) {
  const dsp::FilterSpanFn kernel = KernelNamed(GetParam());
  if (kernel == nullptr && GetParam() != "reference") GTEST_SKIP() << "this CPU cannot run it";
  ASSERT_NE(kernel, nullptr);
  constexpr std::size_t kFrames = 60000;
  const struct {
    const char* name;
    std::vector<std::size_t> pattern;
  } cuts[] = {
      {"one frame at a time", {1}},
      // Shorter than the history: most of it survives a chunk.
      {"7 frames", {7}},
      {"around the history's length", {99, 100, 101}},
      {"random sizes", {0}},
      // Large enough for the helpers to share each chunk.
      {"large chunks", {25000}},
  };
  for (unsigned channels : {1U, 2U}) {
    const Samples input = SteppedNoise(kFrames * channels, channels);
    const Samples expected = test::ReferenceFilter(input, channels);
    const std::size_t clamped = test::ReferenceClampedCount(input, channels);
    for (const auto& cut : cuts) {
      const auto chunks = Chunks(kFrames, cut.pattern, 5000);
      for (unsigned threads : {1U, 3U}) {
        SCOPED_TRACE(std::to_string(channels) + " channels, " + cut.name + ", " +
                     std::to_string(threads) + " threads");
        const ChunkedRun run = FilterInChunks(input, channels, chunks, kernel, threads);
        for (std::size_t i = 0; i < expected.size(); ++i) {
          ASSERT_EQ(run.output[i], expected[i]) << "slot " << i;
        }
        // Every slice's clamped samples are counted, once.
        EXPECT_EQ(run.filtered, input.size());
        EXPECT_EQ(run.clamped, clamped);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, ChunkedFilterTest, testing::ValuesIn(KernelsBuilt()),
                         KernelCaseName);

TEST(KernelNamedTest, FindsExactlyTheKernelsThatRunHere) {
  // The names the tool accepts are the kernels' own names, and every one
  // listed can be had.
  const std::string listed = KernelNamesHere();
  EXPECT_NE(listed.find("reference"), std::string::npos);
  for (const std::string& name : KernelsBuilt()) {
    const dsp::FilterSpanFn kernel = KernelNamed(name);
    const bool isListed = listed.find(name) != std::string::npos;
    EXPECT_EQ(kernel != nullptr, isListed) << name;
    if (kernel != nullptr) {
      EXPECT_EQ(dsp::FilterSpanName(kernel), name);
    }
  }
  // The best kernel is always one of them.
  EXPECT_EQ(KernelNamed(dsp::FilterSpanName(dsp::BestFilterSpan())), dsp::BestFilterSpan());
  for (const char* unknown : {"", "fast", "AVX2", "unknown"}) {
    EXPECT_EQ(KernelNamed(unknown), nullptr) << unknown;
  }
}

}  // namespace
}  // namespace livefir::file
