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
#include "dsp/clip_report.h"
#include "pipeline/capture_worker.h"
#include "pipeline/filter_worker.h"
#include "pipeline/main_sequence.h"
#include "pipeline/playback_worker.h"
#include "pipeline/program.h"
#include "pipeline/stop_signal.h"
#include "support/case_name.h"
#include "support/hang_guard.h"
#include "support/process_state.h"
#include "support/reference_filter.h"
#include "support/scripted_console.h"

namespace livefir::pipeline {

using test::ScopedConsole;
using test::ScriptedConsole;
namespace {

using audio::fake::Direction;
using audio::fake::FakeAudio;
using Samples = std::vector<std::int16_t>;
using Calls = std::vector<std::string>;

constexpr std::size_t kBlockSamples = pipeline::kBlockSamples;
const std::string kAnnouncement = pipeline::Announcement();

// The fake's stamped samples, which never clamp, brought to full scale:
// the filter's gain clamps many of them.
std::int16_t LoudSample(std::uint64_t index) {
  return static_cast<std::int16_t>(audio::fake::StampedSample(index) * 4);
}

// The clipping line a run on LoudSample must end with. The
// filter's samples are the first run.filteredSamples captured ones, in whole
// blocks, except that the last block may be the one a leaving capture worker
// puts to release the filter, whose content the test cannot know; before
// it, the model says how many samples the clamp changes.
std::string ExpectedClipReport(const RunCounts& run) {
  EXPECT_EQ(run.filteredSamples % kBlockSamples, 0U) << run.filteredSamples;
  EXPECT_GE(run.filteredSamples, kBlockSamples);
  Samples captured(static_cast<std::size_t>(run.filteredSamples - kBlockSamples));
  for (std::size_t i = 0; i < captured.size(); ++i) captured[i] = LoudSample(i);
  const std::size_t known = test::ReferenceClampedCount(captured, 2);
  EXPECT_GE(run.clampedSamples, known);
  EXPECT_LE(run.clampedSamples, known + kBlockSamples);
  return "livefir: " + std::to_string(run.clampedSamples) + " samples clipped (" +
         dsp::FormatClipShare(run.clampedSamples, run.filteredSamples).text + ")\n";
}

bool Contains(const Calls& calls, const std::string& entry) {
  return std::find(calls.begin(), calls.end(), entry) != calls.end();
}

class PipelineTest : public test::CleanProcessTest {
 protected:
  void SetUp() override {
    test::CleanProcessTest::SetUp();
    FakeAudio::Reset();
  }
  void TearDown() override {
    platform::SetKernelHook(nullptr, nullptr);
    test::CleanProcessTest::TearDown();
  }

  // Runs the program's own assembly on a thread of its own (the program's
  // main thread) and returns its exit status once it has ended.
  std::future<int> StartProgram(ScriptedConsole& console) {
    return std::async(std::launch::async, [&console] {
      ScopedConsole scoped(console);
      return RunProgram();
    });
  }
  // The program's own parts, as RunProgram joins them, on a thread of their
  // own: builds the workers, runs the main sequence, reports what it gathered
  // after a normal end, and returns the main sequence's result, counts and
  // all.
  std::future<ShutdownResult> StartRun(ScriptedConsole& console) {
    return std::async(std::launch::async, [&console] {
      ScopedConsole scoped(console);
      Workers workers = BuildWorkers();
      ShutdownResult result =
          RunMainSequence(std::move(workers.capture), std::move(workers.playback),
                          std::move(workers.filter), kAnnouncement.c_str());
      if (result.AllStopped()) ReportCounts(result.counts);
      return result;
    });
  }
  template <typename Result>
  static Result Finish(std::future<Result>& program) {
    if (program.wait_for(test::kHangGuard) != std::future_status::ready) {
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
  const Samples expected = test::ReferenceFilter(captured, 2);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(played[3 * kBlockSamples + i], expected[i])
        << "output block " << i / kBlockSamples << ", slot " << i % kBlockSamples;
  }
}

struct DeviceSpeed {
  const char* name;
  std::uint32_t jitterSeed;
  std::uint32_t maxBunch;
};

const DeviceSpeed kDeviceSpeeds[] = {{"full speed", 0, 1},
                                     {"jittery, bunched completions", 12345, 3}};

class DeviceSpeedTest : public PipelineTest, public testing::WithParamInterface<DeviceSpeed> {};

INSTANTIATE_TEST_SUITE_P(Devices, DeviceSpeedTest, testing::ValuesIn(kDeviceSpeeds),
                         test::CaseName<DeviceSpeed>);

TEST_P(DeviceSpeedTest, RunsFromStartToSpaceAndPlaysTheFilteredInputAfterThreeSilentBlocks) {
  const DeviceSpeed& device = GetParam();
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
  EXPECT_EQ(console.Reports(), "");  // no xrun, no failure, nothing clipped
  ExpectSilenceThenFilteredCapture(played);
  const Calls calls = FakeAudio::Calls();
  EXPECT_TRUE(Contains(calls, "in:close") && Contains(calls, "out:close"));
}

// Each run reports the xruns of its own devices, once, after the run, and
// none on the console.
struct XrunCase {
  const char* name;
  std::uint64_t in;
  std::uint64_t out;
  const char* report;
};

const XrunCase kXrunCases[] = {
    {"BothDevices", 2, 3, "livefir: 5 xruns recovered\n"},
    {"CaptureOnly", 1, 0, "livefir: 1 xrun recovered\n"},
    {"PlaybackOnly", 0, 1, "livefir: 1 xrun recovered\n"},
    {"None", 0, 0, ""},
};

class XrunReportTest : public PipelineTest, public testing::WithParamInterface<XrunCase> {};

INSTANTIATE_TEST_SUITE_P(Runs, XrunReportTest, testing::ValuesIn(kXrunCases),
                         test::CaseName<XrunCase>);

TEST_P(XrunReportTest, XrunsAreReportedPerRunAfterIt) {
  const XrunCase& run = GetParam();
  audio::fake::Options options;
  options.automaticCapture = options.automaticPlayback = true;
  options.xrunsIn = run.in;
  options.xrunsOut = run.out;
  FakeAudio::Reset(options);
  ScriptedConsole console{' '};
  auto program = StartProgram(console);
  EXPECT_EQ(Finish(program), kExitNormal);  // recovered xruns are no failure
  EXPECT_EQ(console.Text(), kAnnouncement);
  EXPECT_EQ(console.Reports(), run.report);
}

// The samples the filter clamped are counted while it runs and reported
// after the run, with their share of all it computed, after the xruns; a
// run that clamped nothing says nothing.
struct ClipCase {
  const char* name;
  audio::fake::Generator generator;
  std::uint64_t xruns;
};

const ClipCase kClipCases[] = {
    {"quiet", audio::fake::StampedSample, 0},
    // 32767 times the centre tap, 1.7337, is the only sum out of range.
    {"one loud sample", [](std::uint64_t i) -> std::int16_t { return i == 5001 ? 32767 : 0; }, 0},
    {"full-scale, with an xrun", LoudSample, 1},
};

class ClipReportTest : public PipelineTest, public testing::WithParamInterface<ClipCase> {};

INSTANTIATE_TEST_SUITE_P(Inputs, ClipReportTest, testing::ValuesIn(kClipCases),
                         test::CaseName<ClipCase>);

TEST_P(ClipReportTest, ClippedSamplesAreReportedAfterTheRun) {
  const ClipCase& c = GetParam();
  audio::fake::Options options;
  options.automaticCapture = options.automaticPlayback = true;
  options.generator = c.generator;
  options.xrunsIn = c.xruns;
  FakeAudio::Reset(options);
  ScriptedConsole console;
  auto program = StartRun(console);
  console.WaitUntilWaitingForKey();
  FakeAudio::WaitForPlayed(6 * kBlockSamples);
  console.PushKeys({' '});
  const ShutdownResult result = Finish(program);
  // What RunProgram turns into kExitNormal.
  EXPECT_TRUE(result.AllStopped());
  EXPECT_FALSE(stopSignal.IsSet());
  EXPECT_EQ(console.Text(), kAnnouncement);
  const RunCounts& run = result.counts;
  EXPECT_EQ(run.recoveredXruns, c.xruns);
  ASSERT_GE(run.filteredSamples, 3 * kBlockSamples);
  if (c.generator == audio::fake::StampedSample) {
    EXPECT_EQ(run.clampedSamples, 0U);
    EXPECT_EQ(console.Reports(), "");
  } else if (c.xruns == 0) {
    EXPECT_EQ(run.clampedSamples, 1U);
    // One in at least three blocks of 17640 samples.
    EXPECT_EQ(console.Reports(), "livefir: 1 sample clipped (<0.01%)\n");
  } else {
    EXPECT_EQ(console.Reports(), "livefir: 1 xrun recovered\n" + ExpectedClipReport(run));
  }
}

struct OpenFailureCase {
  const char* name;
  bool failIn;
  const char* message;
  Calls calls;  // everything the devices saw
};

const OpenFailureCase kOpenFailureCases[] = {
    {"Capture", true, "Can not open wave in device\n", {"in:open failed"}},
    // The capture device was open, but recording never started.
    {"Playback",
     false,
     "Can not open wave out device\n",
     {"in:open", "out:open failed", "in:reset", "in:close"}},
};

class PipelineOpenFailureTest : public PipelineTest,
                                public testing::WithParamInterface<OpenFailureCase> {};

INSTANTIATE_TEST_SUITE_P(Devices, PipelineOpenFailureTest, testing::ValuesIn(kOpenFailureCases),
                         test::CaseName<OpenFailureCase>);

TEST_P(PipelineOpenFailureTest, DeviceThatCannotBeOpenedEndsTheProgramWithItsOneMessage) {
  const OpenFailureCase& c = GetParam();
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

struct CreationFault {
  int failAt;
  std::atomic<int> made{0};
};

bool FailNthCreation(void* context) {
  auto* fault = static_cast<CreationFault*>(context);
  return ++fault->made == fault->failAt;
}

struct ThreadFaultCase {
  const char* name;
  int failAt;  // 1: capture's thread, 2: playback's, 3: filter's
  Calls calls;
};

const ThreadFaultCase kThreadFaultCases[] = {
    {"Capture", 1, {}},
    {"Playback", 2, {"in:open", "in:reset", "in:close"}},
    {"Filter", 3, {"in:open", "out:open", "in:reset", "in:close", "out:reset", "out:close"}},
};

class ThreadFaultTest : public PipelineTest, public testing::WithParamInterface<ThreadFaultCase> {};

INSTANTIATE_TEST_SUITE_P(Threads, ThreadFaultTest, testing::ValuesIn(kThreadFaultCases),
                         test::CaseName<ThreadFaultCase>);

TEST_P(ThreadFaultTest, ThreadThatCannotBeCreatedEndsTheProgramSilently) {
  const ThreadFaultCase& c = GetParam();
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

// Counts the events, mutexes and buffers made on one thread and makes the
// failAt-th of them fail (0: none).
struct ResourceFaultPlan {
  std::thread::id thread;
  int failAt = 0;
  int made = 0;
  std::size_t failedBytes = 0;
  platform::Resource failed = platform::Resource::kEvent;
};

bool FailNthResource(platform::Resource resource, std::size_t bytes, void* context) {
  auto* plan = static_cast<ResourceFaultPlan*>(context);
  if (std::this_thread::get_id() != plan->thread) return false;
  if (++plan->made != plan->failAt) return false;
  plan->failed = resource;
  plan->failedBytes = bytes;
  return true;
}

// Every event, mutex and buffer the assembly makes, one at a time, cannot be
// had: a quit event, a queue's slot array, slot, mutex or event, a header
// ring or buffer, a device event, the filter's buffers. Each is a failure of
// construction like a device that cannot be opened: nothing is started or
// announced, nothing crashes, and the program ends with status 1.
TEST_F(PipelineTest, EveryResourceThatCannotBeHadEndsTheProgramBeforeItStarts) {
  // A run without faults counts what the program's thread makes.
  int resources = 0;
  {
    ResourceFaultPlan count;
    ScriptedConsole console{' '};
    auto program = std::async(std::launch::async, [&] {
      count.thread = std::this_thread::get_id();
      platform::SetResourceFault(&FailNthResource, &count);
      ScopedConsole scoped(console);
      return RunProgram();
    });
    ASSERT_EQ(Finish(program), kExitNormal);
    platform::SetResourceFault(nullptr, nullptr);
    resources = count.made;
  }
  ASSERT_GT(resources, 2 * (kQueueDepth + kHeaderCount));
  int queueSlots = 0;
  for (int failAt = 1; failAt <= resources; ++failAt) {
    SCOPED_TRACE(failAt);
    SetUp();
    ResourceFaultPlan plan;
    plan.failAt = failAt;
    ScriptedConsole console{' '};
    auto program = std::async(std::launch::async, [&] {
      plan.thread = std::this_thread::get_id();
      platform::SetResourceFault(&FailNthResource, &plan);
      ScopedConsole scoped(console);
      return RunProgram();
    });
    EXPECT_EQ(Finish(program), kExitFailure);
    platform::SetResourceFault(nullptr, nullptr);
    EXPECT_EQ(console.Text(), "");
    EXPECT_EQ(console.ReadKeyCalls(), 0);
    if (plan.failed == platform::Resource::kMemory && plan.failedBytes == kBlockBytes) {
      ++queueSlots;
    }
  }
  // The slots of both queues, the buffers of both header rings, and the
  // filter's output block.
  EXPECT_EQ(queueSlots, 2 * (kQueueDepth + kHeaderCount) + 1);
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

struct RunFailureCase {
  const char* name;
  Direction failing;
  const char* report;  // after the run: the device whose failure ended it
};

const RunFailureCase kRunFailureCases[] = {
    {"Capture", Direction::kCapture, "livefir: wave in device failed\n"},
    {"Playback", Direction::kPlayback, "livefir: wave out device failed\n"}};

class RunFailureTest : public PipelineTest, public testing::WithParamInterface<RunFailureCase> {};

INSTANTIATE_TEST_SUITE_P(Devices, RunFailureTest, testing::ValuesIn(kRunFailureCases),
                         test::CaseName<RunFailureCase>);

TEST_P(RunFailureTest, DeviceFailureDuringTheRunWindsDownButTheKeyWaitGoesOn) {
  const auto& [name, failing, report] = GetParam();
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
  return ended.wait_for(test::kHangGuard) == std::future_status::ready;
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
    RunMainSequence(std::move(c), std::move(p), std::move(f), kAnnouncement.c_str());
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

// Devices that do not stop when the workers reset them: one whose Reset
// hangs (a driver stuck in a library call, on a backend that does not bound
// the wait) and one whose Reset gives up and says it stalled. The shutdown
// still ends within its bound, after the space bar or after a failure during
// the run, names exactly the workers that did not stop and destroys none of
// them; once the devices are let go, the workers it handed back can be
// destroyed as usual.
using audio::fake::ResetBehaviour;

struct StuckDeviceCase {
  const char* name;
  ResetBehaviour in;
  ResetBehaviour out;
  bool failFirst;  // a device failure during the run comes before the space bar
  bool captureStops;
  bool playbackStops;
};

const StuckDeviceCase kStuckDeviceCases[] = {
    {"capture hangs", ResetBehaviour::kHangs, ResetBehaviour::kStops, false, false, true},
    {"playback hangs", ResetBehaviour::kStops, ResetBehaviour::kHangs, false, true, false},
    {"both hang", ResetBehaviour::kHangs, ResetBehaviour::kHangs, false, false, false},
    {"capture gives up", ResetBehaviour::kGivesUp, ResetBehaviour::kStops, false, false, true},
    {"playback gives up", ResetBehaviour::kStops, ResetBehaviour::kGivesUp, false, true, false},
    {"capture hangs after a failure", ResetBehaviour::kHangs, ResetBehaviour::kStops, true, false,
     true},
};

class StuckDeviceTest : public PipelineTest, public testing::WithParamInterface<StuckDeviceCase> {};

INSTANTIATE_TEST_SUITE_P(Devices, StuckDeviceTest, testing::ValuesIn(kStuckDeviceCases),
                         test::CaseName<StuckDeviceCase>);

TEST_P(StuckDeviceTest, DevicesThatDoNotStopAreReportedAndNothingIsDestroyed) {
  const StuckDeviceCase& c = GetParam();
  audio::fake::Options options;
  options.automaticCapture = options.automaticPlayback = true;
  options.resetIn = c.in;
  options.resetOut = c.out;
  FakeAudio::Reset(options);
  Workers workers = BuildWorkers();
  ScriptedConsole console;
  auto program = std::async(std::launch::async, [&] {
    ScopedConsole scoped(console);
    return RunMainSequence(std::move(workers.capture), std::move(workers.playback),
                           std::move(workers.filter), kAnnouncement.c_str());
  });
  console.WaitUntilWaitingForKey();
  FakeAudio::WaitForPlayed(5 * kBlockSamples);
  if (c.failFirst) {
    FakeAudio::Fail(Direction::kPlayback);
    FakeAudio::WaitForCall("in:reset");
  }
  console.PushKeys({' '});
  // Bounded by the shutdown itself; the watchdog only catches a hang.
  if (program.wait_for(test::kHangGuard) != std::future_status::ready) {
    ADD_FAILURE() << "the shutdown did not end";
    std::abort();
  }
  ShutdownResult result = program.get();
  EXPECT_EQ(result.captureStopped, c.captureStops);
  EXPECT_EQ(result.playbackStopped, c.playbackStops);
  EXPECT_TRUE(result.filterStopped);
  EXPECT_NE(result.capture, nullptr);
  EXPECT_NE(result.playback, nullptr);
  EXPECT_NE(result.filter, nullptr);
  // A worker still running may still be counting: nothing was gathered.
  EXPECT_EQ(result.counts.filteredSamples, 0U);
  const Calls calls = FakeAudio::Calls();
  EXPECT_FALSE(Contains(calls, "in:close") || Contains(calls, "out:close"));

  // Let go, the stuck threads end; only then may their workers go.
  FakeAudio::ReleaseStalled();
  for (const auto* worker : {result.capture.get(), result.playback.get(), result.filter.get()}) {
    EXPECT_EQ(platform::WaitOne(worker->ThreadHandle(), platform::Timeout::kInfinite), 0);
  }
  result.capture.reset();
  result.playback.reset();
  result.filter.reset();
  EXPECT_TRUE(Contains(FakeAudio::Calls(), "in:close"));
  EXPECT_TRUE(Contains(FakeAudio::Calls(), "out:close"));
}

}  // namespace
}  // namespace livefir::pipeline
