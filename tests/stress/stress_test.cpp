// The whole program on the fake device, run again and again under random
// schedules. Each schedule comes from one seed, which decides:
//  * how often, and how long (0 to 200 us), every kernel operation of every
//    thread is held up before it takes effect (through the kernel hook), and
//    how the fake devices jitter and bunch their completions;
//  * when the space bar is pressed (typed ahead, after a delay, or after a
//    number of played blocks), with other keys before it and after it;
//  * which failure, if any, is injected and when: a device that cannot be
//    opened, a thread that cannot be created, the stop signal set from a
//    worker thread (at its n-th kernel operation) or from the test thread,
//    a device that fails during the run; and spurious device notifications,
//    which must change nothing.
// Every run must end: a watchdog turns a hang into a report of where each
// thread waits, with the seed, and aborts. Every run must play what it plays
// in order: three blocks of silence, then the filtered capture stream, with
// nothing lost, repeated or reordered (see CheckPlayed for the one block the
// shutdown may spoil).
//
// LIVEFIR_STRESS_SCHEDULES sets how many schedules the test runs (spread over
// its shards), LIVEFIR_STRESS_SEED the first seed. The stress_forever build
// of this file runs schedules one after another for LIVEFIR_STRESS_SECONDS
// (without it, until a schedule fails or the process is stopped).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <initializer_list>
#include <string>
#include <vector>

#include "audio/fake_device.h"
#include "pipeline/program.h"
#include "pipeline/stop_signal.h"
#include "platform/console.h"
#include "platform/kernel.h"
#include "stress/judge.h"
#include "stress/schedule.h"
#include "support/case_name.h"
#include "support/queue_waits.h"

#if defined(__SANITIZE_THREAD__)
#define LIVEFIR_STRESS_TSAN 1
#elif defined(__SANITIZE_ADDRESS__)
#define LIVEFIR_STRESS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LIVEFIR_STRESS_TSAN 1
#elif __has_feature(address_sanitizer)
#define LIVEFIR_STRESS_ASAN 1
#endif
#endif

namespace livefir::stress {
namespace {

using audio::fake::FakeAudio;
using platform::Handle;
using platform::KernelOp;
using Clock = std::chrono::steady_clock;

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 0);
}

// The checker itself must see the faults it is there for.
TEST(CheckPlayedTest, AcceptsLosslessPrefixesAndShutdownBlocksOnly) {
  const auto stream = [](std::initializer_list<std::size_t> blocks) {
    Samples samples;
    for (std::size_t p : blocks) {
      const Samples& block = Expected().Block(p);
      samples.insert(samples.end(), block.begin(), block.end());
    }
    return samples;
  };
  const auto withLast = [](Samples samples, const Samples& last) {
    samples.insert(samples.end(), last.begin(), last.end());
    return samples;
  };
  const Samples zeros(kBlockSamples, 0);
  const Samples stale5 = FilteredBlock(CapturedBlock(4), CapturedBlock(3));  // block 5 from input 3
  // Inputs 1 and 2 queued the wrong way round.
  Samples inputsSwapped = stream({0, 1, 2, 3});
  for (const Samples& block : {FilteredBlock(CapturedBlock(0), CapturedBlock(2)),
                               FilteredBlock(CapturedBlock(2), CapturedBlock(1)),
                               FilteredBlock(CapturedBlock(1), CapturedBlock(3))}) {
    inputsSwapped.insert(inputsSwapped.end(), block.begin(), block.end());
  }
  const struct {
    const char* name;
    Samples played;
    bool good;
  } cases[] = {
      {"nothing", {}, true},
      {"part of the silence", stream({0, 1}), true},
      {"silence and four blocks", stream({0, 1, 2, 3, 4, 5, 6}), true},
      {"a block lost", stream({0, 1, 2, 3, 5, 6}), false},
      {"a block repeated", stream({0, 1, 2, 3, 4, 4, 5}), false},
      {"two blocks swapped", stream({0, 1, 2, 4, 3, 5}), false},
      {"silence missing", stream({0, 1, 3, 4}), false},
      {"two inputs swapped", inputsSwapped, false},
      {"a half block", Samples(kBlockSamples / 2, 0), false},
      {"zeros for the first block", withLast(stream({0, 1, 2}), zeros), true},
      {"zeros later", withLast(stream({0, 1, 2, 3, 4}), zeros), false},
      {"a stale input last", withLast(stream({0, 1, 2, 3, 4, 5, 6, 7}), stale5), true},
      {"a stale input followed by more",
       withLast(withLast(stream({0, 1, 2, 3, 4, 5, 6, 7}), stale5), Expected().Block(9)), false},
      {"a repeated block last", stream({0, 1, 2, 3, 4, 5, 6, 7, 7}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckPlayed(c.played).empty(), c.good) << c.name << ": " << CheckPlayed(c.played);
  }
}

// Runs the schedules of `count` seeds from `first` (count 0: no limit), or
// until `seconds` have passed (0: no limit), stopping at the first that
// fails. Returns how many ran.
std::uint64_t RunSchedules(std::uint64_t first, std::uint64_t count, std::uint64_t seconds,
                           bool progress) {
  ScheduleRunner runner;
  const Clock::time_point start = Clock::now();
  std::uint64_t ran = 0;
  for (std::uint64_t seed = first; count == 0 || seed - first < count; ++seed) {
    if (seconds != 0 && Clock::now() - start >= std::chrono::seconds(seconds)) break;
    const Plan plan = Decode(seed);
    SCOPED_TRACE(Describe(plan));
    const Outcome outcome = runner.Run(plan);
    // The program caught a termination request meant for this process (it
    // turns them into the end of its key wait): stop, judging nothing.
    if (platform::TerminationRequest() != 0) {
      std::fprintf(stderr, "stress: stopped by signal %d after %llu schedules\n",
                   platform::TerminationRequest(), static_cast<unsigned long long>(ran));
      break;
    }
    Judge(plan, outcome);
    ++ran;
    if (testing::Test::HasFailure()) {
      std::string calls;
      for (const std::string& call : outcome.calls) calls += " " + call;
      std::fprintf(stderr, "stress: the devices saw:%s\n", calls.c_str());
    }
    if (testing::Test::HasFailure()) {
      std::fprintf(stderr, "stress: failing schedule: %s\n", Describe(plan).c_str());
      break;
    }
    if (progress && ran % 100 == 0) {
      std::fprintf(stderr, "stress: %llu schedules, up to seed %llu\n",
                   static_cast<unsigned long long>(ran), static_cast<unsigned long long>(seed));
    }
  }
  return ran;
}

class StressTest : public testing::Test {
 protected:
  void TearDown() override {
    platform::SetKernelHook(nullptr, nullptr);
    platform::SetThreadCreationFault(nullptr, nullptr);
    platform::SetThreadEndHook(nullptr, nullptr);
    pipeline::stopSignal.ClearForTesting();
  }
};

// Found by the schedules (seed 58): the stop signal set after the filter has
// gone into a queue wait but before the device workers have begun. They find
// the signal set and return at once; the filter must not be left waiting for
// a block, or for room, that no one will ever give it.
struct LateStartCase {
  const char* name;
  int inputBlocks;   // put into the capture queue beforehand
  int outputBlocks;  // put into the playback queue beforehand
  int blockedWait;   // the filter's queue wait that blocks
};

class LateDeviceWorkersTest : public StressTest, public testing::WithParamInterface<LateStartCase> {
 protected:
  // A member, so that it outlives the workers, which the test ends.
  test::QueueWaits queueWaits;
};

INSTANTIATE_TEST_SUITE_P(
    FilterWaits, LateDeviceWorkersTest,
    testing::Values(LateStartCase{"WaitingForInput", 0, 0, 1},
                    // Gets two blocks, then cannot put its first output: the queue is full.
                    LateStartCase{"WaitingForRoomForOutput", 2, 3, 3}),
    test::CaseName<LateStartCase>);

TEST_P(LateDeviceWorkersTest, DeviceWorkersThatStartAfterTheStopSignalReleaseTheFilter) {
  const LateStartCase& c = GetParam();
  pipeline::stopSignal.ClearForTesting();
  audio::fake::Options options;
  options.automaticCapture = options.automaticPlayback = true;
  FakeAudio::Reset(options);
  auto [capture, playback, filter] = pipeline::BuildWorkers();
  ASSERT_TRUE(capture && playback && filter);
  const Samples block(kBlockSamples, 1);
  for (int i = 0; i < c.inputBlocks; ++i) ASSERT_TRUE(capture->Queue().Put(block.data()));
  for (int i = 0; i < c.outputBlocks; ++i) ASSERT_TRUE(playback->Queue().Put(block.data()));

  queueWaits.Install();
  filter->Start();
  queueWaits.WaitFor(c.blockedWait);
  pipeline::stopSignal.Set();
  capture->Start();
  playback->Start();
  // clang++ 14 cannot capture a structured binding; a reference to it will do.
  auto filterEnded = std::async(std::launch::async, [&f = filter] {
    return platform::WaitOne(f->ThreadHandle(), platform::Timeout::kInfinite);
  });
  EXPECT_EQ(filterEnded.wait_for(kHangBound), std::future_status::ready)
      << "the filter is still waiting";
  // Ends whatever still runs, so that the workers can go.
  for (pipeline::WorkerThread* worker : std::initializer_list<pipeline::WorkerThread*>{
           capture.get(), playback.get(), filter.get()}) {
    worker->EndThread();
  }
  filterEnded.wait();
  platform::SetKernelHook(nullptr, nullptr);
}

#ifdef LIVEFIR_STRESS_FOREVER

TEST_F(StressTest, RandomSchedulesForAsLongAsAsked) {
  const auto now = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  const std::uint64_t first = EnvNumber("LIVEFIR_STRESS_SEED", now % 1000000000);
  const std::uint64_t seconds = EnvNumber("LIVEFIR_STRESS_SECONDS", 0);
  std::fprintf(stderr, "stress: from seed %llu, for %s\n", static_cast<unsigned long long>(first),
               seconds == 0 ? "ever" : (std::to_string(seconds) + " s").c_str());
  const std::uint64_t ran = RunSchedules(first, 0, seconds, /*progress=*/true);
  std::fprintf(stderr, "stress: %llu schedules ran\n", static_cast<unsigned long long>(ran));
}

#else

// About a minute of schedules in all, on one core, in each Linux build. The
// Windows build's tests run under Wine, where every event and wait is a
// round trip to the wine server and a schedule takes five to ten times as
// long: it runs fewer, so that the Windows test step stays short (about
// half a minute a shard). Above the kernel layer the code is the same on
// both, and the Linux builds run the full count of schedules through it;
// LIVEFIR_STRESS_SCHEDULES asks for more anywhere.
#if defined(LIVEFIR_STRESS_TSAN)
constexpr std::uint64_t kDefaultSchedules = 3000;
#elif defined(LIVEFIR_STRESS_ASAN)
constexpr std::uint64_t kDefaultSchedules = 12000;
#elif defined(_WIN32)
constexpr std::uint64_t kDefaultSchedules = 6000;
#else
constexpr std::uint64_t kDefaultSchedules = 20000;
#endif
constexpr std::uint64_t kDefaultFirstSeed = 1;
constexpr int kShards = 4;

// The schedules that once found a fault, each run several times. An
// interleaving seldom comes back on demand, so these keep in every run the
// conditions that produced it; where the interleaving can be forced, a test
// above pins it down.
TEST_F(StressTest, SchedulesThatOnceFailed) {
  static constexpr std::uint64_t kSeeds[] = {
      // The stop signal came before the device workers began: they returned
      // at once and left the filter waiting in its queue.
      58,
      // The device finished two or three buffers while the capture worker
      // was looking at their flags one by one: it took a later header first
      // and queued its block ahead of the earlier ones.
      195369,
      4296780,
      5062983,
  };
  constexpr int kRepeats = 20;
  for (std::uint64_t seed : kSeeds) {
    for (int i = 0; i < kRepeats && !HasFailure(); ++i) RunSchedules(seed, 1, 0, false);
  }
}

class RandomSchedules : public StressTest, public testing::WithParamInterface<int> {};

TEST_P(RandomSchedules, EndAndPlayInOrder) {
  const std::uint64_t total = EnvNumber("LIVEFIR_STRESS_SCHEDULES", kDefaultSchedules);
  const std::uint64_t first = EnvNumber("LIVEFIR_STRESS_SEED", kDefaultFirstSeed);
  const auto shard = static_cast<std::uint64_t>(GetParam());
  const std::uint64_t begin = total * shard / kShards;
  const std::uint64_t end = total * (shard + 1) / kShards;
  if (begin == end) GTEST_SKIP() << "no schedules for this shard";
  const Clock::time_point start = Clock::now();
  const std::uint64_t ran = RunSchedules(first + begin, end - begin, 0, false);
  std::printf("stress: %llu schedules from seed %llu in %.1f s\n",
              static_cast<unsigned long long>(ran), static_cast<unsigned long long>(first + begin),
              std::chrono::duration<double>(Clock::now() - start).count());
}

// Shards run as separate CTest tests, in parallel where CTest may.
INSTANTIATE_TEST_SUITE_P(Shards, RandomSchedules, testing::Range(0, kShards));

#endif

}  // namespace
}  // namespace livefir::stress
