// The filter worker between two queues, with its own real thread; the test
// plays the capture side (puts input blocks) and the playback side (gets the
// filtered blocks).
#include "pipeline/filter_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "pipeline/program.h"
#include "pipeline/queue_worker.h"
#include "pipeline/stop_signal.h"
#include "platform/console.h"
#include "support/capturing_console.h"
#include "support/process_state.h"
#include "support/reference_filter.h"

namespace livefir::pipeline {

using test::ReferenceClampedCount;
using test::ReferenceFilter;
namespace {

using pipeline::stopSignal;
using Samples = std::vector<std::int16_t>;

constexpr std::uint32_t kBlockBytes = pipeline::kBlockBytes;
constexpr std::size_t kBlockSamples = kBlockBytes / 2;

class FilterWorkerTest : public test::CleanProcessTest {
 protected:
  void TearDown() override {
    if (filter) {
      filter->EndThread();
      filter.reset();
    }
    test::CleanProcessTest::TearDown();
  }

  void Build(std::uint16_t channels, std::uint32_t blockBytes = kBlockBytes) {
    capture = std::make_unique<test::QueueWorker>(blockBytes, 3);
    playback = std::make_unique<test::QueueWorker>(blockBytes, 3);
    filter = std::make_unique<FilterWorker>(test::PcmFormat(channels), blockBytes, capture.get(),
                                            playback.get());
  }

  void PutInput(const Samples& block) { ASSERT_TRUE(capture->Queue().Put(block.data())); }
  Samples GetOutput() {
    Samples block(kBlockSamples);
    EXPECT_TRUE(playback->Queue().Get(block.data()));
    return block;
  }

  // Feeds the whole stream block by block and returns the filtered stream of
  // the same length. The filter hands a block over only when the next input
  // block is in, so one more block follows the stream.
  Samples Filter(const Samples& stream, std::uint16_t channels) {
    Build(channels);
    filter->Start();
    const std::size_t blocks = stream.size() / kBlockSamples;
    Samples out;
    auto feeder = std::async(std::launch::async, [&] {
      for (std::size_t b = 0; b <= blocks; ++b) {
        Samples block(kBlockSamples, 0);
        if (b < blocks) {
          std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(b * kBlockSamples),
                      kBlockSamples, block.begin());
        }
        PutInput(block);
      }
    });
    for (std::size_t b = 0; b < blocks; ++b) {
      const Samples block = GetOutput();
      out.insert(out.end(), block.begin(), block.end());
    }
    feeder.get();
    Finish();
    return out;
  }

  // Asks the filter to quit and releases it the way a leaving capture worker
  // does; returns once its thread has ended.
  void Finish() {
    filter->RequestQuit();
    if (capture->Queue().IsEmpty()) PutInput(Samples(kBlockSamples, 0));
    capture->Queue().Abandon();
    // The filter may still hand over its last block: take what comes.
    while (platform::WaitOne(filter->ThreadHandle(), platform::Timeout::kZero) != 0) {
      Samples sink(kBlockSamples);
      if (!playback->Queue().Get(sink.data())) break;
    }
    ASSERT_EQ(platform::WaitOne(filter->ThreadHandle(), platform::Timeout::kInfinite), 0);
  }

  static Samples RandomStream(std::size_t blocks, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    Samples stream(blocks * kBlockSamples);
    for (auto& s : stream) s = static_cast<std::int16_t>(sample(random));
    return stream;
  }

  static bool StaysBlocked(std::future<Samples>& future) {
    return future.wait_for(std::chrono::milliseconds(test::kStaysBlockedMillis)) ==
           std::future_status::timeout;
  }

  std::unique_ptr<test::QueueWorker> capture;
  std::unique_ptr<test::QueueWorker> playback;
  std::unique_ptr<FilterWorker> filter;
};

TEST_F(FilterWorkerTest, SecondsOfRandomStereoEqualTheReferenceConvolution) {
  const Samples input = RandomStream(/*blocks=*/30, /*seed=*/1);  // 6 s of audio
  const Samples output = Filter(input, 2);
  const Samples expected = ReferenceFilter(input, 2);
  ASSERT_EQ(output.size(), expected.size());
  for (std::size_t i = 0; i < output.size(); ++i) {
    ASSERT_EQ(output[i], expected[i]) << "sample " << i << ", block " << i / kBlockSamples;
  }
}

TEST_F(FilterWorkerTest, OneChannelBlocksAreFilteredAsOneContinuousStream) {
  const Samples input = RandomStream(/*blocks=*/6, /*seed=*/2);
  const Samples output = Filter(input, 1);
  EXPECT_EQ(output, ReferenceFilter(input, 1));
}

TEST_F(FilterWorkerTest, ImpulseOnTheLeftGivesTheScaledTapsAndLeavesTheRightSilent) {
  // Place the impulse near the end of a block so that the response crosses
  // a block seam.
  Samples input(3 * kBlockSamples, 0);
  const std::size_t frame = kBlockSamples / 2 - 30;
  input[2 * frame] = 10000;
  const Samples output = Filter(input, 2);
  // Negative taps come out one step closer to zero, as (sum + 5000) / 10000
  // truncates toward zero.
  const struct {
    std::size_t delay;
    std::int16_t value;
  } expected[] = {{0, -643},  {1, 129},  {41, -51}, {49, -651}, {50, 17337},
                  {51, -651}, {59, -51}, {99, 129}, {100, -643}};
  for (const auto& e : expected) {
    EXPECT_EQ(output[2 * (frame + e.delay)], e.value) << "delay " << e.delay;
  }
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (i % 2 == 1 || i < 2 * frame || i > 2 * (frame + 100)) {
      ASSERT_EQ(output[i], 0) << "slot " << i;
    }
  }
}

TEST_F(FilterWorkerTest, ConstantInputSettlesToTheGainAndClampsBothWays) {
  const struct {
    std::int16_t input;
    std::int16_t settled;
  } cases[] = {{1000, 2144},   {-1000, -2143}, {1, 2},           {-1, -1},
               {15282, 32766}, {15283, 32767}, {-15283, -32767}, {-15284, -32768}};
  Samples input(2 * kBlockSamples, 0);
  // One case per stretch of frames, on the left channel only; each stretch
  // is long enough to settle.
  const std::size_t stretch = 400;
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    for (std::size_t f = c * stretch; f < (c + 1) * stretch; ++f) input[2 * f] = cases[c].input;
  }
  const Samples output = Filter(input, 2);
  for (std::size_t c = 0; c < std::size(cases); ++c) {
    SCOPED_TRACE(cases[c].input);
    for (std::size_t f = c * stretch + 100; f < (c + 1) * stretch; ++f) {
      ASSERT_EQ(output[2 * f], cases[c].settled) << "frame " << f;
      ASSERT_EQ(output[2 * f + 1], 0) << "frame " << f;
    }
  }
}

// The worker counts every output sample it computes and every one the clamp
// changed, and hands both over once its thread has ended, for the report at
// exit.
TEST_F(FilterWorkerTest, CountsTheSamplesItComputedAndTheClampedOnesForTheReport) {
  const auto loudSample = [] {
    Samples stream(2 * kBlockSamples, 0);
    stream[kBlockSamples - 7] = 32767;  // 17337 / 10000 times that at delay 50
    return stream;
  };
  const struct {
    const char* name;
    Samples input;
    std::uint16_t channels;
  } cases[] = {
      {"full-scale stereo", RandomStream(4, 5), 2},
      {"full-scale mono", RandomStream(3, 6), 1},
      {"one loud sample", loudSample(), 2},
      {"quiet", Samples(2 * kBlockSamples, 3000), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Filter(c.input, c.channels);
    RunCounts counts;
    filter->AddCountsTo(counts);
    filter.reset();
    // The zeros the test feeds after the stream (one block, and one more
    // when the worker has to be released) are filtered too, in whole passes,
    // and the stream's end echoes into them.
    const std::uint64_t samples = counts.filteredSamples;
    ASSERT_GE(samples, c.input.size());
    EXPECT_LE(samples, c.input.size() + 2 * kBlockSamples);
    EXPECT_EQ(samples % (c.channels == 1 ? kBlockSamples / 2 : kBlockSamples), 0U) << samples;
    Samples filtered = c.input;
    filtered.resize(static_cast<std::size_t>(samples), 0);
    EXPECT_EQ(counts.clampedSamples, ReferenceClampedCount(filtered, c.channels));
  }
  EXPECT_EQ(ReferenceClampedCount(cases[2].input, 2), 1U);
  EXPECT_EQ(ReferenceClampedCount(cases[3].input, 2), 0U);
}

TEST_F(FilterWorkerTest, AnOutputBlockLeavesOnlyWhenTheNextInputBlockHasArrived) {
  Build(2);
  filter->Start();
  const Samples input = RandomStream(3, 3);
  auto block = [&](std::size_t b) {
    return Samples(input.begin() + static_cast<std::ptrdiff_t>(b * kBlockSamples),
                   input.begin() + static_cast<std::ptrdiff_t>((b + 1) * kBlockSamples));
  };
  auto output = std::async(std::launch::async, [&] { return GetOutput(); });
  PutInput(block(0));
  EXPECT_TRUE(StaysBlocked(output));  // block 0 is filtered but held back
  PutInput(block(1));
  const Samples first = output.get();
  const Samples expected = ReferenceFilter(input, 2);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), expected.begin()));
  EXPECT_TRUE(playback->Queue().IsEmpty());  // block 1 is held back in turn
  PutInput(block(2));
  const Samples second = GetOutput();
  EXPECT_TRUE(std::equal(second.begin(), second.end(),
                         expected.begin() + static_cast<std::ptrdiff_t>(kBlockSamples)));
  Finish();
}

TEST_F(FilterWorkerTest, QuitBeforeTheFirstPassReleasesBothPeersAndFiltersNothing) {
  Build(2);
  // The capture queue is full: a capture thread could be waiting in Put.
  for (int i = 0; i < 3; ++i) PutInput(Samples(kBlockSamples, static_cast<std::int16_t>(i + 1)));
  filter->RequestQuit();
  filter->Start();
  ASSERT_EQ(platform::WaitOne(filter->ThreadHandle(), platform::Timeout::kInfinite), 0);
  // It took exactly one block from the capture queue...
  Samples block(kBlockSamples);
  ASSERT_TRUE(capture->Queue().Get(block.data()));
  EXPECT_EQ(block[0], 2);
  ASSERT_TRUE(capture->Queue().Get(block.data()));
  EXPECT_EQ(block[0], 3);
  EXPECT_FALSE(capture->Queue().Get(block.data()));  // and then abandoned it
  // ...and put one block of silence into the empty playback queue.
  ASSERT_TRUE(playback->Queue().Get(block.data()));
  EXPECT_EQ(block, Samples(kBlockSamples, 0));
  EXPECT_FALSE(playback->Queue().Get(block.data()));
  EXPECT_FALSE(stopSignal.IsSet());
  RunCounts counts;
  filter->AddCountsTo(counts);
  EXPECT_EQ(counts.filteredSamples, 0U);  // nothing was filtered
}

TEST_F(FilterWorkerTest, StopSignalWhileWaitingForInputEndsAfterThePassWithTheReleaseBlock) {
  Build(2);
  filter->Start();
  const Samples input = RandomStream(1, 4);
  PutInput(input);
  // The filter has filtered block 0 and now waits in Get for block 1.
  auto waiting = std::async(std::launch::async, [&] { return GetOutput(); });
  EXPECT_TRUE(StaysBlocked(waiting));
  stopSignal.Set();
  EXPECT_TRUE(StaysBlocked(waiting));   // the stop signal does not wake a Get
  PutInput(Samples(kBlockSamples, 0));  // what a leaving capture worker puts
  const Samples first = waiting.get();
  EXPECT_EQ(first, Samples(ReferenceFilter(input, 2)));
  // The pass under way finished and the worker left by itself.
  ASSERT_EQ(platform::WaitOne(filter->ThreadHandle(), platform::Timeout::kInfinite), 0);
}

TEST_F(FilterWorkerTest, UnsupportedSampleWidthPrintsOneLineAndSetsTheStopSignal) {
  test::CapturingConsole console;
  capture = std::make_unique<test::QueueWorker>(kBlockBytes, 3);
  playback = std::make_unique<test::QueueWorker>(kBlockBytes, 3);
  filter = std::make_unique<FilterWorker>(test::PcmFormat(2, 8), kBlockBytes, capture.get(),
                                          playback.get());
  EXPECT_TRUE(stopSignal.IsSet());
  const std::string text = console.Text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), text.size() - 1);  // one line
  EXPECT_NE(text.find('8'), std::string::npos);
}

}  // namespace
}  // namespace livefir::pipeline
