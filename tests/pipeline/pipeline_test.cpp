// The whole program on the fake device: the same assembly as the livefir
// binary, with real threads, a scripted console and, where an interleaving
// must be forced, a kernel hook.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "audio/fake_device.h"
#include "pipeline/capture_worker.h"
#include "pipeline/filter_worker.h"
#include "pipeline/main_sequence.h"
#include "pipeline/playback_worker.h"
#include "pipeline/program.h"
#include "pipeline/stop_signal.h"
#include "support/process_state.h"
#include "support/reference_filter.h"
#include "support/scripted_console.h"

namespace livefir::pipeline {

using platform::ScopedConsole;
using platform::ScriptedConsole;
namespace {

using audio::fake::Direction;
using audio::fake::FakeAudio;
using Samples = std::vector<std::int16_t>;
using Calls = std::vector<std::string>;

constexpr std::size_t kBlockSamples = pipeline::kBlockSamples;
const std::string kAnnouncement = pipeline::Announcement();

// A hang must fail the test, not stall the suite: every wait for the program
// is bounded by this, far beyond what any run needs.
constexpr auto kWatchdog = std::chrono::seconds(60);

bool Contains(const Calls& calls, const std::string& entry) {
  return std::find(calls.begin(), calls.end(), entry) != calls.end();
}

class PipelineTest : public testing::CleanProcessTest {
 protected:
  void SetUp() override {
    testing::CleanProcessTest::SetUp();
    FakeAudio::Reset();
  }
  void TearDown() override {
    platform::SetKernelHook(nullptr, nullptr);
    testing::CleanProcessTest::TearDown();
  }

  // Runs the program's own assembly on a thread of its own (the program's
  // main thread) and returns its exit status once it has ended.
  std::future<int> StartProgram(ScriptedConsole& console) {
    return std::async(std::launch::async, [&console] {
      ScopedConsole scoped(console);
      return RunProgram();
    });
  }
  static int Finish(std::future<int>& program) {
    if (program.wait_for(kWatchdog) != std::future_status::ready) {
      ADD_FAILURE() << "the program did not end";
      std::abort();  // its threads still use this test's objects
    }
    return program.get();
  }
};

// What the program must have played: three blocks of silence, then the
// captured stream filtered, bit-exact.
void ExpectSilenceThenFilteredCapture(const Samples& played) {
  ASSERT_GE(played.size(), 4 * kBlockSamples);
  for (std::size_t i = 0; i < 3 * kBlockSamples; ++i) ASSERT_EQ(played[i], 0) << "slot " << i;
  const std::size_t blocks = played.size() / kBlockSamples - 3;
  Samples captured(blocks * kBlockSamples);
  for (std::size_t i = 0; i < captured.size(); ++i) captured[i] = audio::fake::StampedSample(i);
  const Samples expected = dsp::ReferenceFilter(captured, 2);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(played[3 * kBlockSamples + i], expected[i])
        << "output block " << i / kBlockSamples << ", slot " << i % kBlockSamples;
  }
}

TEST_F(PipelineTest, RunsFromStartToSpaceAndPlaysTheFilteredInputAfterThreeSilentBlocks) {
  const struct {
    const char* name;
    std::uint32_t jitterSeed;
    std::uint32_t maxBunch;
  } devices[] = {{"full speed", 0, 1}, {"jittery, bunched completions", 12345, 3}};
  for (const auto& device : devices) {
    SCOPED_TRACE(device.name);
    SetUp();
    audio::fake::Options options;
    options.automaticCapture = options.automaticPlayback = true;
    options.jitterSeed = device.jitterSeed;
    options.maxBunch = device.maxBunch;
    FakeAudio::Reset(options);
    ScriptedConsole console;
    auto program = StartProgram(console);
    console.WaitUntilWaitingForKey();
    EXPECT_EQ(console.Text(), kAnnouncement);  // both lines, in order, before the key wait
    FakeAudio::WaitForPlayed(20 * kBlockSamples);
    const Samples played = FakeAudio::Played();  // everything played before the key
    console.PushKeys({' '});
    EXPECT_EQ(Finish(program), kExitNormal);
    EXPECT_EQ(console.Text(), kAnnouncement);
    EXPECT_EQ(console.Reports(), "");  // no xrun, no failure
    ExpectSilenceThenFilteredCapture(played);
    const Calls calls = FakeAudio::Calls();
    EXPECT_TRUE(Contains(calls, "in:close") && Contains(calls, "out:close"));
  }
}

// Each run reports the xruns of its own devices, once, after the run, and
// none on the console.
TEST_F(PipelineTest, XrunsAreReportedPerRunAfterIt) {
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    SetUp();
    audio::fake::Options options;
    options.automaticCapture = options.automaticPlayback = true;
    options.xrunsIn = 2;
    options.xrunsOut = 3;
    FakeAudio::Reset(options);
    ScriptedConsole console{' '};
    auto program = StartProgram(console);
    EXPECT_EQ(Finish(program), kExitNormal);  // recovered xruns are no failure
    EXPECT_EQ(console.Text(), kAnnouncement);
    EXPECT_EQ(console.Reports(), "livefir: 5 xruns recovered\n");
  }
}

TEST_F(PipelineTest, DeviceThatCannotBeOpenedEndsTheProgramWithItsOneMessage) {
  const struct {
    bool failIn;
    const char* message;
    Calls calls;  // everything the devices saw
  } cases[] = {
      {true, "Can not open wave in device\n", {"in:open failed"}},
      // The capture device was open, but recording never started.
      {false,
       "Can not open wave out device\n",
       {"in:open", "out:open failed", "in:reset", "in:close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    SetUp();
    audio::fake::Options options;
    options.failOpenIn = c.failIn;
    options.failOpenOut = !c.failIn;
    FakeAudio::Reset(options);
    ScriptedConsole console;
    auto program = StartProgram(console);
    EXPECT_EQ(Finish(program), kExitFailure);
    EXPECT_EQ(console.Text(), c.message);
    EXPECT_EQ(console.Reports(), "");      // the message has said it all
    EXPECT_EQ(console.ReadKeyCalls(), 0);  // no key wait
    EXPECT_EQ(FakeAudio::Calls(), c.calls);
  }
}

struct CreationFault {
  int failAt;
  std::atomic<int> made{0};
};

bool FailNthCreation(void* context) {
  auto* fault = static_cast<CreationFault*>(context);
  return ++fault->made == fault->failAt;
}

TEST_F(PipelineTest, ThreadThatCannotBeCreatedEndsTheProgramSilently) {
  const struct {
    int failAt;  // 1: capture's thread, 2: playback's, 3: filter's
    Calls calls;
  } cases[] = {
      {1, {}},
      {2, {"in:open", "in:reset", "in:close"}},
      {3, {"in:open", "out:open", "in:reset", "in:close", "out:reset", "out:close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failAt);
    SetUp();
    CreationFault fault{c.failAt};
    platform::SetThreadCreationFault(&FailNthCreation, &fault);
    ScriptedConsole console;
    auto program = StartProgram(console);
    EXPECT_EQ(Finish(program), kExitFailure);
    platform::SetThreadCreationFault(nullptr, nullptr);
    EXPECT_EQ(console.Text(), "");
    EXPECT_EQ(console.ReadKeyCalls(), 0);
    EXPECT_EQ(FakeAudio::Calls(), c.calls);  // no buffer ever reached a device
  }
}

// What the program's main thread signals and joins.
struct MainThreadOps {
  std::thread::id mainThread;
  std::atomic<int> setEvents{0};
  std::atomic<int> joins{0};
};

void CountMainThreadOps(platform::KernelOp op, const platform::Handle*, std::size_t count,
                        void* context) {
  auto* ops = static_cast<MainThreadOps*>(context);
  if (std::this_thread::get_id() != ops->mainThread) return;
  if (op == platform::KernelOp::kSetEvent) ++ops->setEvents;
  if (op == platform::KernelOp::kWaitAll && count == 3) ++ops->joins;
}

TEST_F(PipelineTest, DeviceFailureDuringTheRunWindsDownButTheKeyWaitGoesOn) {
  const struct {
    Direction failing;
    const char* report;  // after the run: the device whose failure ended it
  } cases[] = {{Direction::kCapture, "livefir: wave in device failed\n"},
               {Direction::kPlayback, "livefir: wave out device failed\n"}};
  for (const auto& [failing, report] : cases) {
    SCOPED_TRACE(report);
    SetUp();
    audio::fake::Options options;
    options.automaticCapture = options.automaticPlayback = true;
    FakeAudio::Reset(options);
    ScriptedConsole console;
    MainThreadOps ops;
    std::promise<void> mainKnown;
    auto program = std::async(std::launch::async, [&] {
      ops.mainThread = std::this_thread::get_id();
      platform::SetKernelHook(&CountMainThreadOps, &ops);
      mainKnown.set_value();
      ScopedConsole scoped(console);
      return RunProgram();
    });
    mainKnown.get_future().wait();
    console.WaitUntilWaitingForKey();
    FakeAudio::WaitForPlayed(5 * kBlockSamples);
    FakeAudio::Device(failing)->Fail();
    // Both device workers wind down by themselves: each resets its device.
    FakeAudio::WaitForCall("in:reset");
    FakeAudio::WaitForCall("out:reset");
    EXPECT_TRUE(stopSignal.IsSet());
    EXPECT_EQ(console.ReadKeyCalls(), 1);  // still waiting for the space bar
    console.PushKeys({'x', ' '});
    EXPECT_EQ(Finish(program), kExitFailure);
    EXPECT_EQ(console.ReadKeyCalls(), 2);  // the blocked call read x; one more read the space
    EXPECT_EQ(ops.setEvents, 0);           // no quit requests
    EXPECT_EQ(ops.joins, 0);               // and no join
    EXPECT_EQ(console.Reports(), report);  // only the failed device, once
    platform::SetKernelHook(nullptr, nullptr);
  }
}

// The filter is asked to quit first and leaves. Between that and their own
// quit requests, the capture thread can go on filling its queue, which
// nobody empties any more, and the playback thread can go on emptying its
// queue, which nobody fills. This holds each device worker's quit request
// back until the filter has ended, and then until that worker has ended by
// itself: had it been left waiting in Put or Get, the program would hang
// here.
struct HoldBackQuits {
  std::thread::id mainThread;
  platform::Handle threads[3] = {};  // capture, playback, filter
  int mainSets = 0;
  bool ended[2] = {false, false};
};

thread_local bool insideHook = false;

bool WaitBounded(platform::Handle thread) {
  auto ended = std::async(std::launch::async, [thread] {
    return platform::WaitOne(thread, platform::Timeout::kInfinite);
  });
  return ended.wait_for(kWatchdog) == std::future_status::ready;
}

void HoldBackDeviceQuits(platform::KernelOp op, const platform::Handle*, std::size_t,
                         void* context) {
  auto* hold = static_cast<HoldBackQuits*>(context);
  if (insideHook || op != platform::KernelOp::kSetEvent ||
      std::this_thread::get_id() != hold->mainThread) {
    return;
  }
  insideHook = true;
  const int request = ++hold->mainSets;  // 1: filter, 2: capture, 3: playback
  if (request == 2 || request == 3) {
    if (!WaitBounded(hold->threads[2]) || !WaitBounded(hold->threads[request - 2])) {
      std::fprintf(stderr, "hung: worker %d never ended\n", request - 2);
      std::abort();
    }
    hold->ended[request - 2] = true;
  }
  insideHook = false;
}

TEST_F(PipelineTest, DeviceWorkersWhosePeerHasLeftEndWithoutTheirQuitRequest) {
  audio::fake::Options options;
  options.automaticCapture = options.automaticPlayback = true;
  FakeAudio::Reset(options);
  auto [capture, playback, filter] = BuildWorkers();
  ASSERT_TRUE(capture && playback && filter);
  HoldBackQuits hold;
  hold.threads[0] = capture->ThreadHandle();
  hold.threads[1] = playback->ThreadHandle();
  hold.threads[2] = filter->ThreadHandle();
  ScriptedConsole console;
  // Structured bindings are captured through references of their own:
  // clang++ 14 cannot capture them.
  auto program = std::async(std::launch::async, [&, &c = capture, &p = playback, &f = filter] {
    hold.mainThread = std::this_thread::get_id();
    platform::SetKernelHook(&HoldBackDeviceQuits, &hold);
    ScopedConsole scoped(console);
    RunMainSequence(std::move(c), std::move(p), std::move(f));
    return 0;
  });
  console.WaitUntilWaitingForKey();
  FakeAudio::WaitForPlayed(6 * kBlockSamples);
  console.PushKeys({' '});
  EXPECT_EQ(Finish(program), 0);
  EXPECT_TRUE(hold.ended[0]);
  EXPECT_TRUE(hold.ended[1]);
  EXPECT_FALSE(stopSignal.IsSet());
}

}  // namespace
}  // namespace livefir::pipeline
