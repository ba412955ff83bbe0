// The filter in parts: however the frames are split, on however many
// threads, and whatever the chunk, the output is the independent
// reference's, and the clamped samples of all parts are counted once; a
// failing read or write stops every thread and is reported.
#include "parted_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chunked_filter.h"
#include "dsp/coefficients.h"
#include "file/kernels_built.h"
#include "support/reference_filter.h"
#include "support/stepped_noise.h"

namespace livefir::file {
namespace {

using Samples = std::vector<std::int16_t>;

using test::SteppedNoise;

// Reads an interleaved stream in memory; fails once `failAt` frames (of
// all readers) have been read.
class MemoryReader : public PartReader {
 public:
  // Keeps references to the input and the counter, so both must outlive the reader. The counter is
  // shared by the readers of one run, which makes `failAt` a limit on their combined reads, not on
  // one part's.
  MemoryReader(const Samples& samples, unsigned channels, std::atomic<std::uint64_t>& framesRead,
               std::uint64_t failAt)
      : samples(samples), channels(channels), framesRead(framesRead), failAt(failAt) {}
  bool Seek(std::uint64_t frame, std::string& error) override {
    // Seeking exactly to the end is allowed, so a part with no frames can still be positioned
    // there; an empty stream accepts frame 0.
    if (frame * channels > samples.size()) {
      error = "seek beyond the end";
      return false;
    }
    position = frame;
    return true;
  }
  bool Read(std::int16_t* out, std::size_t frames, std::string& error) override {
    // fetch_add returns the count before this read, so the sum is the total including it, distinct
    // for each thread. A total equal to `failAt` still passes; the read that crosses it fails. A
    // failed read stays counted, so later reads fail too.
    if (framesRead.fetch_add(frames) + frames > failAt) {
      error = "the disk is on fire";
      return false;
    }
    if ((position + frames) * channels > samples.size()) {
      error = "read beyond the end";
      return false;
    }
    // `position` counts frames and the vector holds interleaved samples, hence the factor: frame
    // 10 of a stereo stream starts at sample 20.
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(position * channels),
                frames * channels, out);
    position += frames;
    return true;
  }

 private:
  const Samples& samples;
  const unsigned channels;
  std::atomic<std::uint64_t>& framesRead;
  const std::uint64_t failAt;
  std::uint64_t position = 0;
};

// What one run produced, together with what the callbacks observed while it ran.
struct PartedRun {
  PartedResult result;
  Samples output;
  // Every frame written exactly once.
  bool eachFrameOnce = true;
  std::uint64_t lastProgress = 0;
  bool progressGrew = true;
};

// Runs FilterInParts with callbacks that work on memory and record what they are asked to do. They
// capture this function's locals by reference, so no thread may still be using them once
// FilterInParts returns. The default limits are never exceeded, so a run fails on purpose only
// when a caller passes one.
PartedRun FilterParted(const Samples& input, unsigned channels, unsigned parts, unsigned threads,
                       std::size_t chunkFrames, dsp::FilterSpanFn kernel,
                       std::uint64_t failReadAt = UINT64_MAX,
                       std::uint64_t failWriteAt = UINT64_MAX) {
  PartedRun run;
  const std::size_t frames = input.size() / channels;
  run.output.assign(input.size(), 0);
  // Sized once, here: atomics can be neither copied nor moved, so the vector could not grow later.
  std::vector<std::atomic<int>> writes(frames);
  std::atomic<std::uint64_t> framesRead{0};
  std::atomic<std::uint64_t> framesWritten{0};
  PartedJob job;
  job.channels = channels;
  job.frames = frames;
  job.kernel = kernel;
  job.parts = parts;
  job.threads = threads;
  job.chunkFrames = chunkFrames;
  // Each call makes a separate reader with its own position, so threads can seek independently
  // while sharing `framesRead`.
  job.openReader = [&](std::string&) -> std::unique_ptr<PartReader> {
    return std::make_unique<MemoryReader>(input, channels, framesRead, failReadAt);
  };
  job.write = [&](std::uint64_t frame, std::int16_t* samples, std::size_t count,
                  std::string& error) {
    // Checked before anything is copied, so a refused write leaves both the output and the
    // per-frame counts untouched.
    if (framesWritten.fetch_add(count) + count > failWriteAt) {
      error = "no room";
      return false;
    }
    // Takes no lock, which relies on the parts writing disjoint ranges of the output.
    std::copy_n(samples, count * channels,
                run.output.begin() + static_cast<std::ptrdiff_t>(frame * channels));
    for (std::size_t i = 0; i < count; ++i) writes[frame + i].fetch_add(1);
    return true;
  };
  job.progress = [&](std::uint64_t done) {
    // These fields are plain, not atomic, so the calls must not overlap. A repeated value is
    // accepted; going back or passing the total is not.
    if (done < run.lastProgress || done > frames) run.progressGrew = false;
    run.lastProgress = done;
  };
  run.result = FilterInParts(job);
  // A count of 0 is a frame left out and 2 is one written twice; either clears the flag. With no
  // frames it stays true.
  for (const auto& count : writes) run.eachFrameOnce = run.eachFrameOnce && count.load() == 1;
  return run;
}

class PartedFilterTest : public testing::TestWithParam<std::string> {
 protected:
  // Comes before any filtering. The failure test below doesn't use this fixture and makes the same
  // call itself.
  void SetUp() override { dsp::FillScaledCoefficients(); }
};

TEST_P(PartedFilterTest, EqualsTheReferenceHoweverTheFramesAreSplitAndShared) {
  const dsp::FilterSpanFn kernel = KernelNamed(GetParam());
  // A null kernel skips the test, except for the reference: that one must exist, so the assertion
  // below fails instead.
  if (kernel == nullptr && GetParam() != "reference") GTEST_SKIP() << "this CPU cannot run it";
  ASSERT_NE(kernel, nullptr);
  // Split evenly, 250 frames in 5 parts are 50 each, 400 in 4 are 100 and 404 in 4 are 101, which
  // puts parts below, at and just above the history's length.
  const struct {
    const char* name;
    std::size_t frames;
    unsigned parts;
    unsigned threads;
    std::size_t chunkFrames;
  } cases[] = {
      {"no frames", 0, 4, 4, 64},
      {"one frame, four parts", 1, 4, 4, 64},
      {"fewer frames than parts", 5, 8, 8, 64},
      {"fewer frames than the history, two parts", 60, 2, 2, 64},
      // Each part starts with less history than the filter reaches back.
      {"parts shorter than the history", 250, 5, 5, 64},
      {"parts of exactly the history", 400, 4, 4, 100},
      {"a part one frame past the history", 404, 4, 4, 7},
      {"odd length, parts and chunks", 30011, 7, 7, 997},
      {"chunks shorter than the history", 5003, 3, 3, 13},
      {"more parts than threads", 20001, 9, 2, 1000},
      {"one thread, many parts", 10007, 6, 1, 4096},
      {"one part", 12345, 1, 4, 4096},
      {"large", 200003, 8, 8, 65536},
  };
  for (unsigned channels : {1U, 2U}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(channels) + " channels");
      // The seed follows from the case, 5 + 2 = 7 for five stereo frames, so a rerun asks for the
      // same noise.
      const Samples input =
          SteppedNoise(c.frames * channels, static_cast<std::uint32_t>(c.frames + channels));
      const PartedRun run =
          FilterParted(input, channels, c.parts, c.threads, c.chunkFrames, kernel);
      EXPECT_EQ(run.result.failure, PartedResult::Failure::kNone) << run.result.reason;
      EXPECT_TRUE(run.eachFrameOnce);
      const Samples expected = test::ReferenceFilter(input, channels);
      for (std::size_t i = 0; i < expected.size(); ++i) {
        // ASSERT, not EXPECT: one shifted sample could otherwise print a failure for nearly every
        // sample after it.
        ASSERT_EQ(run.output[i], expected[i])
            << "frame " << i / channels << " of part "
            << (c.frames == 0 ? 0 : (i / channels + 1) * c.parts / c.frames);
      }
      // The parts' clamped samples add up to the whole stream's.
      EXPECT_EQ(run.result.filteredSamples, input.size());
      EXPECT_EQ(run.result.clampedSamples, test::ReferenceClampedCount(input, channels));
      EXPECT_GE(run.result.threads, 1U);
      // Nine parts on two threads may use at most 2, and one part offered four threads at most 1.
      EXPECT_LE(run.result.threads, std::max(1U, std::min(c.threads, c.parts)));
      EXPECT_TRUE(run.progressGrew);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKernel, PartedFilterTest, testing::ValuesIn(KernelsBuilt()),
                         KernelCaseName);

// A read or a write that fails in one part stops the others at their next
// chunk: the first failure is reported, and nothing is written after it
// that would need it.
TEST(PartedFilterFailureTest, TheFirstFailureIsReportedAndStopsEveryThread) {
  dsp::FillScaledCoefficients();
  // Large enough that a failure halfway leaves plenty undone: with 1000 frames a chunk, the stream
  // is 400 chunks, and the limit of 200000 falls after about half of them.
  constexpr std::size_t kFrames = 400000;
  const Samples input = SteppedNoise(2 * kFrames, 5);
  const struct {
    const char* name;
    std::uint64_t failReadAt;
    std::uint64_t failWriteAt;
    PartedResult::Failure failure;
    const char* reason;
  } cases[] = {
      {"a read in the middle", kFrames / 2, UINT64_MAX, PartedResult::Failure::kRead,
       "the disk is on fire"},
      {"the first read", 0, UINT64_MAX, PartedResult::Failure::kRead, "the disk is on fire"},
      {"a write in the middle", UINT64_MAX, kFrames / 2, PartedResult::Failure::kWrite, "no room"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses the reference kernel, which the test above requires to be available, so this test needs
    // no skip.
    const PartedRun run =
        FilterParted(input, 2, 4, 4, 1000, dsp::FilterSpanReference, c.failReadAt, c.failWriteAt);
    EXPECT_EQ(run.result.failure, c.failure);
    // The reason must be the callback's own text, with nothing added.
    EXPECT_EQ(run.result.reason, c.reason);
    // The others stopped early: far from every frame was filtered.
    EXPECT_LT(run.result.filteredSamples, input.size());
  }
}

}  // namespace
}  // namespace livefir::file
