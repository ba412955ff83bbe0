// WaitDoneHeader, driven by setting header flags and the device event
// directly from the test.
#include "pipeline/wave_device_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "pipeline/stop_signal.h"
#include "support/process_state.h"

namespace livefir::pipeline {

using audio::WAVE_FORMAT_PCM;
using audio::WaveDevice;
using audio::WAVEFORMATEX;
using audio::WAVEHDR;
namespace {

using pipeline::stopSignal;
using platform::Handle;
using platform::Timeout;

constexpr std::uint32_t kBlockBytes = 64;

class StubDevice final : public WaveDevice {
 public:
  void PrepareHeader(WAVEHDR&) override {}
  void UnprepareHeader(WAVEHDR&) override {}
  void AddBuffer(WAVEHDR&) override {}
  void Start() override {}
  void Reset() override {}
  bool HasFailed() const override { return failed; }
  std::atomic<bool> failed{false};
};

WAVEFORMATEX StereoFormat() { return {WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0}; }

// A device worker whose thread is never started; the test calls its
// operations itself.
class TestWorker final : public WaveDeviceWorker {
 public:
  TestWorker() : WaveDeviceWorker(StereoFormat(), kBlockBytes, 3, 3) {
    if (headers != nullptr) {
      auto stub = std::make_unique<StubDevice>();
      stubDevice = stub.get();
      device = std::move(stub);
    }
  }
  // As the workers prime the ring: every header handed over, in index order.
  void Prime() {
    for (std::uint32_t i = 0; i < headerCount; ++i) Submit(i, 0);
    platform::ResetEvent(deviceEvent);
  }
  using WaveDeviceWorker::headerCount;
  using WaveDeviceWorker::headers;
  using WaveDeviceWorker::Submit;
  using WaveDeviceWorker::WaitDoneHeader;
  Handle DeviceEvent() const { return deviceEvent; }
  Handle QuitEvent() const { return quitEvent; }
  StubDevice* stubDevice = nullptr;

 protected:
  void Run() override {}
};

class WaitDoneHeaderTest : public test::CleanProcessTest {
 protected:
  void SetUp() override { Fresh(); }
  // A clean process and a newly primed worker, for each case of a table.
  void Fresh() {
    worker.reset();
    Clean();
    worker = std::make_unique<TestWorker>();
    worker->Prime();
  }
  void TearDown() override {
    worker.reset();
    test::CleanProcessTest::TearDown();
  }
  void Done(std::uint32_t index) { worker->headers[index].MarkDone(); }
  void SignalDevice() { platform::SetEvent(worker->DeviceEvent()); }
  bool DeviceEventSet() const {
    return platform::WaitOne(worker->DeviceEvent(), Timeout::kZero) == 0;
  }
  struct Result {
    int index;
    std::uint32_t rearm;
  };
  Result Wait() {
    std::uint32_t rearm = 7;
    const int index = worker->WaitDoneHeader(rearm);
    return {index, rearm};
  }
  std::future<Result> WaitInBackground() {
    return std::async(std::launch::async, [this] { return Wait(); });
  }
  static bool StaysBlocked(std::future<Result>& future) {
    return future.wait_for(std::chrono::milliseconds(test::kStaysBlockedMillis)) ==
           std::future_status::timeout;
  }

  std::unique_ptr<TestWorker> worker;
};

TEST_F(WaitDoneHeaderTest, HeadersStartAsSilentBuffersOfOneBlock) {
  TestWorker fresh;
  for (std::uint32_t i = 0; i < fresh.headerCount; ++i) {
    const WAVEHDR& header = fresh.headers[i];
    EXPECT_EQ(header.dwBufferLength, kBlockBytes);
    EXPECT_EQ(header.dwBytesRecorded, 0U);
    EXPECT_EQ(header.dwUser, 0U);
    EXPECT_EQ(header.dwFlags, 0U);
    EXPECT_EQ(header.dwLoops, 0U);
    EXPECT_EQ(header.lpNext, nullptr);
    EXPECT_EQ(header.reserved, 0U);
    ASSERT_NE(header.lpData, nullptr);
    for (std::uint32_t b = 0; b < kBlockBytes; ++b) ASSERT_EQ(header.lpData[b], 0);
  }
}

TEST_F(WaitDoneHeaderTest, WorkerBuiltAfterAFailureHasOnlyItsQueue) {
  stopSignal.Set();
  TestWorker late;
  EXPECT_EQ(late.headers, nullptr);
  EXPECT_EQ(late.DeviceEvent(), nullptr);
  std::uint8_t block[kBlockBytes] = {1};
  EXPECT_TRUE(late.Queue().Put(block));
  EXPECT_TRUE(late.Queue().Get(block));
}

TEST_F(WaitDoneHeaderTest, DoneHeaderWithEventClearIsReturnedAtOnceWithoutRearm) {
  Done(1);
  const Result result = Wait();
  EXPECT_EQ(result.index, 1);
  EXPECT_EQ(result.rearm, 0U);
}

TEST_F(WaitDoneHeaderTest, SignalledEventIsResetAndDoneHeadersComeInHandOverOrder) {
  Done(0);
  Done(2);
  SignalDevice();
  Result result = Wait();
  EXPECT_EQ(result.index, 0);
  EXPECT_EQ(result.rearm, 1U);
  EXPECT_FALSE(DeviceEventSet());
  worker->Submit(0, result.rearm);
  result = Wait();
  EXPECT_EQ(result.index, 2);
  EXPECT_EQ(result.rearm, 0U);
}

// The ring has wrapped: header 0 went back to the device after 1 and 2, so
// its recording is the latest of the three. Taking the lowest index first
// would queue it before the earlier ones.
TEST_F(WaitDoneHeaderTest, AfterTheRingHasWrappedBlocksAreTakenInRecordingOrder) {
  Done(0);
  SignalDevice();
  ASSERT_EQ(Wait().index, 0);
  worker->Submit(0, 1);
  for (std::uint32_t index : {1U, 2U, 0U}) Done(index);
  SignalDevice();
  std::vector<int> order;
  for (int i = 0; i < 3; ++i) order.push_back(Wait().index);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
}

TEST_F(WaitDoneHeaderTest, StopSignalAndQuitWinOverTheDeviceEventAndLeaveItSet) {
  for (bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "quit event" : "stop signal");
    Fresh();
    Done(0);
    SignalDevice();
    if (quit) {
      worker->RequestQuit();
    } else {
      stopSignal.Set();
    }
    EXPECT_EQ(Wait().index, -1);
    EXPECT_TRUE(DeviceEventSet());
  }
}

TEST_F(WaitDoneHeaderTest, DoneHeaderFoundWithoutWaitingIsReturnedEvenWhenStopping) {
  Done(2);
  stopSignal.Set();
  worker->RequestQuit();
  EXPECT_EQ(Wait().index, 2);
}

TEST_F(WaitDoneHeaderTest, NotificationWithoutDoneHeaderFromAFailedDeviceStopsTheProgram) {
  worker->stubDevice->failed = true;
  SignalDevice();
  EXPECT_EQ(Wait().index, -1);
  EXPECT_TRUE(stopSignal.IsSet());
}

TEST_F(WaitDoneHeaderTest, FailureReportedTogetherWithACompletionIsNotMissed) {
  Done(0);
  worker->stubDevice->failed = true;
  SignalDevice();
  EXPECT_EQ(Wait().index, 0);  // the finished buffer is still delivered
  worker->Submit(0, 1);
  EXPECT_EQ(Wait().index, -1);  // and the failure ends the next wait
  EXPECT_TRUE(stopSignal.IsSet());
}

// The device finishes header 0 after the worker's zero-timeout test of the
// event and before its scan: the scan returns header 0 without rearm, and the
// notification for it arrives afterwards. The next call then wakes to find no
// header done. That is not a device failure: the stream goes on.
TEST_F(WaitDoneHeaderTest, LeftoverNotificationOfATakenHeaderIsNotADeviceFailure) {
  Done(0);  // finished, not yet signalled
  Result result = Wait();
  ASSERT_EQ(result.index, 0);
  ASSERT_EQ(result.rearm, 0U);
  SignalDevice();  // the late notification
  worker->Submit(0, result.rearm);
  auto next = WaitInBackground();
  EXPECT_TRUE(StaysBlocked(next));
  EXPECT_FALSE(stopSignal.IsSet());
  Done(1);
  SignalDevice();
  result = next.get();
  EXPECT_EQ(result.index, 1);
  EXPECT_FALSE(stopSignal.IsSet());
}

TEST_F(WaitDoneHeaderTest, WithNothingToDoItBlocksUntilOneOfItsThreeHandles) {
  enum class Wake { kStop, kQuit, kDevice };
  for (Wake wake : {Wake::kStop, Wake::kQuit, Wake::kDevice}) {
    SCOPED_TRACE(static_cast<int>(wake));
    Fresh();
    auto waiting = WaitInBackground();
    EXPECT_TRUE(StaysBlocked(waiting));
    switch (wake) {
      case Wake::kStop:
        stopSignal.Set();
        EXPECT_EQ(waiting.get().index, -1);
        break;
      case Wake::kQuit:
        worker->RequestQuit();
        EXPECT_EQ(waiting.get().index, -1);
        break;
      case Wake::kDevice:
        Done(0);
        SignalDevice();
        EXPECT_EQ(waiting.get().index, 0);
        break;
    }
  }
}

}  // namespace
}  // namespace livefir::pipeline
