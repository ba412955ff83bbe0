// The capture and playback workers on the fake device, with their own real
// threads; the test drives the device and stands in for the filter.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "audio/fake_device.h"
#include "pipeline/capture_worker.h"
#include "pipeline/playback_worker.h"
#include "pipeline/queue_worker.h"
#include "pipeline/stop_signal.h"
#include "support/capturing_console.h"
#include "support/case_name.h"
#include "support/process_state.h"
#include "support/queue_waits.h"

namespace livefir::pipeline {

namespace fake = audio::fake;
using audio::WAVEFORMATEX;
namespace {

using audio::fake::Direction;
using audio::fake::FakeAudio;
using pipeline::stopSignal;
using Calls = std::vector<std::string>;

constexpr std::uint32_t kBlockBytes = 64;
constexpr std::uint32_t kBlockSamples = kBlockBytes / 2;
using Block = std::vector<std::int16_t>;

// Every sample of capture block k reads k: blocks show their recording order.
std::int16_t BlockNumber(std::uint64_t index) {
  return static_cast<std::int16_t>(index / kBlockSamples);
}

Block Filled(std::int16_t value) { return Block(kBlockSamples, value); }

class DeviceWorkersTest : public test::CleanProcessTest {
 protected:
  void SetUp() override {
    test::CleanProcessTest::SetUp();
    fake::Options options;
    options.generator = &BlockNumber;
    FakeAudio::Reset(options);
  }
  void TearDown() override {
    if (worker) worker->EndThread();
    worker.reset();
    test::CleanProcessTest::TearDown();
  }

  void Make(Direction direction, std::uint32_t blockBytes = kBlockBytes) {
    const WAVEFORMATEX format = test::PcmFormat(2);
    if (direction == Direction::kCapture) {
      worker = std::make_unique<CaptureWorker>(format, blockBytes, 3, 3);
    } else {
      worker = std::make_unique<PlaybackWorker>(format, blockBytes, 3, 3);
    }
  }
  // Starts the worker and waits until it has primed every header.
  fake::FakeDevice& StartPrimed(Direction direction) {
    worker->Start();
    return FakeAudio::WaitForQueued(direction, 3);
  }
  void Join() {
    ASSERT_EQ(platform::WaitOne(worker->ThreadHandle(), platform::Timeout::kInfinite), 0);
  }
  static bool Ended(WaveDeviceWorker& w) {
    return platform::WaitOne(w.ThreadHandle(), platform::Timeout::kZero) == 0;
  }
  // The one bounded pause these tests make: to show the thread stays put.
  static bool StaysRunning(WaveDeviceWorker& w) {
    std::this_thread::sleep_for(std::chrono::milliseconds(test::kStaysBlockedMillis));
    return !Ended(w);
  }
  Block Take() {
    Block block(kBlockSamples);
    EXPECT_TRUE(worker->Queue().Get(block.data()));
    return block;
  }
  void Give(const Block& block) { ASSERT_TRUE(worker->Queue().Put(block.data())); }
  // The blocks left in the queue, which the worker has abandoned on leaving.
  std::vector<Block> Drain() {
    std::vector<Block> left;
    Block block(kBlockSamples);
    while (worker->Queue().Get(block.data())) left.push_back(block);
    return left;
  }

  std::unique_ptr<WaveDeviceWorker> worker;
};

// The cases that each worker, capture and playback, must pass alike.
class EachDeviceWorkerTest : public DeviceWorkersTest,
                             public testing::WithParamInterface<Direction> {};

std::string DirectionName(const testing::TestParamInfo<Direction>& info) {
  return info.param == Direction::kCapture ? "Capture" : "Playback";
}

INSTANTIATE_TEST_SUITE_P(BothWays, EachDeviceWorkerTest,
                         testing::Values(Direction::kCapture, Direction::kPlayback), DirectionName);

TEST_P(EachDeviceWorkerTest, WorkerBuiltWithTheStopSignalSetOpensAndResetsNothing) {
  test::CapturingConsole console;
  stopSignal.Set();
  Make(GetParam());
  worker.reset();
  EXPECT_EQ(FakeAudio::Calls(), Calls{});
  EXPECT_EQ(console.Text(), "");
}

TEST_P(EachDeviceWorkerTest, OpensTheDeviceWithItsOwnBlock) {
  // No fifth of a second, nor any other block the device could work out
  // from the format: the one the worker was built with.
  constexpr std::uint32_t kOddBlock = 4 * 1000;
  Make(GetParam(), kOddBlock);
  fake::FakeDevice* device = FakeAudio::Device(GetParam());
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->BlockBytes(), kOddBlock);
}

TEST_P(EachDeviceWorkerTest, FailedOpenPrintsItsOneLineAndSetsTheStopSignal) {
  const Direction direction = GetParam();
  fake::Options options = FakeAudio::CurrentOptions();
  options.failOpenIn = options.failOpenOut = true;
  FakeAudio::Reset(options);
  test::CapturingConsole console;
  Make(direction);
  EXPECT_TRUE(stopSignal.IsSet());
  EXPECT_EQ(console.Text(), direction == Direction::kCapture ? "Can not open wave in device\n"
                                                             : "Can not open wave out device\n");
  worker->Start();  // the thread exists; Run returns at once
  Join();
  worker.reset();
  // No reset, no close.
  EXPECT_EQ(FakeAudio::Calls(),
            Calls{direction == Direction::kCapture ? "in:open failed" : "out:open failed"});
}

TEST_P(EachDeviceWorkerTest, RunWithTheStopSignalSetTouchesNeitherDeviceNorQueue) {
  const Direction direction = GetParam();
  Make(direction);
  stopSignal.Set();
  worker->Start();
  Join();
  EXPECT_TRUE(Drain().empty());  // nothing put, nothing taken
  const std::string open = direction == Direction::kCapture ? "in:open" : "out:open";
  EXPECT_EQ(FakeAudio::Calls(), Calls{open});
  worker.reset();
}

TEST_F(DeviceWorkersTest, CapturePrimesInIndexOrderThenStartsAndQueuesWholeBlocks) {
  Make(Direction::kCapture);
  fake::FakeDevice& device = StartPrimed(Direction::kCapture);
  FakeAudio::WaitForCall("in:start");
  EXPECT_EQ(FakeAudio::Calls(), (Calls{"in:open", "in:add 0", "in:add 1", "in:add 2", "in:start"}));
  EXPECT_TRUE(worker->Queue().IsEmpty());
  device.Complete(1);
  EXPECT_EQ(Take(), Filled(0));
  // A buffer that comes back only partly filled still enters the queue whole.
  device.Complete(1, kBlockBytes / 2);
  Block expected(kBlockSamples, 0);  // the rest of header 1's buffer: still its first zeros
  std::fill_n(expected.begin(), kBlockSamples / 2, 1);
  EXPECT_EQ(Take(), expected);
}

// Header 0 went back to the device after headers 1 and 2; when all three are
// done at once, header 0 holds the latest recording and must come last.
TEST_F(DeviceWorkersTest, CaptureThatFellBehindQueuesBlocksInRecordingOrder) {
  Make(Direction::kCapture);
  fake::FakeDevice& device = StartPrimed(Direction::kCapture);
  device.Complete(1);
  EXPECT_EQ(Take(), Filled(0));
  FakeAudio::WaitForQueued(Direction::kCapture, 3);
  device.Complete(3);  // headers 1, 2 and 0, under one notification
  for (std::int16_t expected = 1; expected <= 3; ++expected) EXPECT_EQ(Take(), Filled(expected));
}

TEST_F(DeviceWorkersTest, PlaybackStartsWithSilenceAndPlaysBlocksInQueueOrder) {
  Make(Direction::kPlayback);
  Give(Filled(5));
  Give(Filled(6));
  fake::FakeDevice& device = StartPrimed(Direction::kPlayback);
  EXPECT_EQ(FakeAudio::Calls(), (Calls{"out:open", "out:add 0", "out:add 1", "out:add 2"}));
  device.Complete(1);  // header 0 played; it is refilled with the first block
  FakeAudio::WaitForQueued(Direction::kPlayback, 3);
  device.Complete(3);  // headers 1 and 2 (silence), then header 0 with the first block
  Block expected(3 * kBlockSamples, 0);
  expected.insert(expected.end(), kBlockSamples, 5);
  EXPECT_EQ(FakeAudio::Played(), expected);
}

TEST_F(DeviceWorkersTest, PlaybackWaitsForALateBlockAndThenPlaysIt) {
  Make(Direction::kPlayback);
  fake::FakeDevice& device = StartPrimed(Direction::kPlayback);
  device.Complete(3);  // everything played; the worker waits in Get
  EXPECT_TRUE(StaysRunning(*worker));
  EXPECT_EQ(device.Queued(), 0U);  // the device falls silent
  Give(Filled(9));
  FakeAudio::WaitForQueued(Direction::kPlayback, 1);
  device.Complete(1);
  const Block played = FakeAudio::Played();
  ASSERT_EQ(played.size(), 4 * kBlockSamples);
  EXPECT_EQ(Block(played.end() - kBlockSamples, played.end()), Filled(9));
}

// Quit while the worker waits for the device: it leaves at once, resets the
// device, and makes its one release only where a peer could be waiting.
struct QuitCase {
  const char* name;
  Direction direction;
  int blocksBefore;  // blocks in the queue when quit is requested
  int blocksAfter;   // blocks left once the worker has ended
};

class QuitWhileWaitingTest : public DeviceWorkersTest,
                             public testing::WithParamInterface<QuitCase> {};

INSTANTIATE_TEST_SUITE_P(
    Queues, QuitWhileWaitingTest,
    testing::Values(
        // Empty: one block put for a waiting filter.
        QuitCase{"CaptureQueueEmpty", Direction::kCapture, 0, 1},
        QuitCase{"CaptureQueueNotEmpty", Direction::kCapture, 1, 1},  // nothing put
        // Full: one block taken for a waiting filter.
        QuitCase{"PlaybackQueueFull", Direction::kPlayback, 3, 2},
        QuitCase{"PlaybackQueueNotFull", Direction::kPlayback, 2, 2}),  // nothing taken
    test::CaseName<QuitCase>);

TEST_P(QuitWhileWaitingTest, QuitWhileWaitingForTheDeviceMakesExactlyTheReleasingCall) {
  const QuitCase& c = GetParam();
  Make(c.direction);
  if (c.direction == Direction::kPlayback) {
    for (int i = 0; i < c.blocksBefore; ++i) Give(Filled(static_cast<std::int16_t>(i + 1)));
    StartPrimed(c.direction);
  } else {
    fake::FakeDevice& device = StartPrimed(c.direction);
    for (int i = 0; i < c.blocksBefore; ++i) {
      device.Complete(1);
      FakeAudio::WaitForQueued(c.direction, 3);
    }
  }
  worker->RequestQuit();
  Join();
  const std::string prefix = c.direction == Direction::kCapture ? "in:" : "out:";
  const Calls calls = FakeAudio::Calls();
  EXPECT_EQ(calls.back(), prefix + "reset");
  EXPECT_EQ(Drain().size(), static_cast<std::size_t>(c.blocksAfter));
  worker.reset();
}

TEST_P(EachDeviceWorkerTest, StopSignalFromAnotherThreadEndsTheLoopLikeQuit) {
  const Direction direction = GetParam();
  Make(direction);
  StartPrimed(direction);
  std::thread([] { stopSignal.Set(); }).join();
  Join();
  EXPECT_EQ(FakeAudio::Calls().back(), direction == Direction::kCapture ? "in:reset" : "out:reset");
  worker.reset();
}

// Waiting in the queue, the worker does not watch its quit event: only the
// peer's Get or Put, or the peer leaving for good, frees it.
enum class Peer { kReleases, kAbandons };

std::string PeerCaseName(const testing::TestParamInfo<std::tuple<Direction, Peer>>& info) {
  const auto [direction, peer] = info.param;
  return std::string(direction == Direction::kCapture ? "Capture" : "Playback") +
         (peer == Peer::kReleases ? "PeerReleases" : "PeerAbandons");
}

class WaitingInTheQueueTest : public DeviceWorkersTest,
                              public testing::WithParamInterface<std::tuple<Direction, Peer>> {
 protected:
  // A member, so that it outlives the worker, which TearDown ends.
  test::QueueWaits queueWaits;
};

INSTANTIATE_TEST_SUITE_P(Peers, WaitingInTheQueueTest,
                         testing::Combine(testing::Values(Direction::kCapture,
                                                          Direction::kPlayback),
                                          testing::Values(Peer::kReleases, Peer::kAbandons)),
                         PeerCaseName);

TEST_P(WaitingInTheQueueTest, WorkerWaitingInTheQueueIsFreedOnlyByThePeer) {
  const auto [direction, peer] = GetParam();
  queueWaits.Install();
  Make(direction);
  fake::FakeDevice& device = StartPrimed(direction);
  if (direction == Direction::kCapture) {
    // Three blocks fill the queue; the fourth waits in Put.
    for (int i = 0; i < 3; ++i) {
      device.Complete(1);
      FakeAudio::WaitForQueued(direction, 3);
    }
    device.Complete(1);
    queueWaits.WaitFor(4);
  } else {
    device.Complete(1);  // the queue is empty: the worker waits in Get
    queueWaits.WaitFor(1);
  }
  worker->RequestQuit();
  EXPECT_TRUE(StaysRunning(*worker));
  if (peer == Peer::kAbandons) {
    worker->Queue().Abandon();
  } else if (direction == Direction::kCapture) {
    EXPECT_EQ(Take(), Filled(0));
  } else {
    Give(Filled(4));
  }
  Join();
  EXPECT_FALSE(stopSignal.IsSet());
  worker.reset();
}

TEST_P(EachDeviceWorkerTest, DeviceFailureMidStreamWindsTheWorkerDownAndSetsTheStopSignal) {
  Make(GetParam());
  StartPrimed(GetParam()).Fail();
  Join();
  EXPECT_TRUE(stopSignal.IsSet());
  worker.reset();
}

TEST_F(DeviceWorkersTest, NotificationWithoutACompletedBufferFromAHealthyDeviceIsIgnored) {
  Make(Direction::kCapture);
  fake::FakeDevice& device = StartPrimed(Direction::kCapture);
  device.SignalSpurious();
  EXPECT_TRUE(StaysRunning(*worker));
  EXPECT_FALSE(stopSignal.IsSet());
  device.Complete(1);
  EXPECT_EQ(Take(), Filled(0));
}

}  // namespace
}  // namespace livefir::pipeline
