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

#ifdef LIVEFIR_FAKE_PROGRAM
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/fake_device.h"
#include "pipeline/capture_worker.h"
#include "pipeline/filter_worker.h"
#include "pipeline/playback_worker.h"
#include "pipeline/program.h"
#include "pipeline/stop_signal.h"
#include "platform/console.h"
#include "platform/kernel.h"
#include "support/reference_filter.h"
#include "support/scripted_console.h"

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

using audio::fake::Direction;
using audio::fake::FakeAudio;
using pipeline::stopSignal;
using platform::Handle;
using platform::KernelOp;
using Samples = std::vector<std::int16_t>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlockSamples = pipeline::kBlockSamples;
constexpr std::size_t kSilentBlocks = pipeline::kHeaderCount;
// Samples of one channel that the oldest tap reaches back, in interleaved
// slots: 100 frames of two channels.
constexpr std::size_t kTapReach = 200;
const std::string kAnnouncement = pipeline::Announcement();

// Far beyond what any run needs, even under a sanitizer on a loaded machine.
constexpr auto kHangBound = std::chrono::seconds(30);

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 0);
}

// --- What must be played ------------------------------------------------------

// Capture block k as the fake fills it: the stamped stream from sample
// k * kBlockSamples on. Block -1 is the silence the filter starts from.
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
  const Samples filtered = dsp::ReferenceFilter(window, 2);
  return Samples(filtered.begin() + kTapReach, filtered.end());
}

// Played block p of a run that loses nothing: silence, then output block
// p - kSilentBlocks. The same for every run, so it is computed once.
class ExpectedStream {
 public:
  const Samples& Block(std::size_t p) {
    while (blocks.size() <= p) {
      const std::size_t next = blocks.size();
      if (next < kSilentBlocks) {
        blocks.emplace_back(kBlockSamples, 0);
      } else {
        const auto n = static_cast<std::int64_t>(next - kSilentBlocks);
        blocks.push_back(FilteredBlock(CapturedBlock(n - 1), CapturedBlock(n)));
      }
    }
    return blocks[p];
  }

 private:
  std::vector<Samples> blocks;
};

ExpectedStream& Expected() {
  static ExpectedStream stream;
  return stream;
}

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

// Empty when `played` is a prefix of the expected stream, except that its
// last block may be a shutdown block (above); else what is wrong.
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

// --- Schedules ----------------------------------------------------------------

enum class Fault {
  kNone,
  kOpenIn,
  kOpenOut,
  kThreadCreation,
  kStopOnWorkerOp,  // the stop signal, set by a worker thread inside its n-th kernel op
  kStopFromTest,    // the stop signal, set by the test thread
  kDeviceFailure,   // a device fails during the run
  kFailureAndStop,  // both of the last: a device fails, and a worker sets the stop signal
};

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return "none";
    case Fault::kOpenIn:
      return "input does not open";
    case Fault::kOpenOut:
      return "output does not open";
    case Fault::kThreadCreation:
      return "thread creation fails";
    case Fault::kStopOnWorkerOp:
      return "stop signal on a worker op";
    case Fault::kStopFromTest:
      return "stop signal from the test";
    case Fault::kDeviceFailure:
      return "device fails";
    case Fault::kFailureAndStop:
      return "device fails and stop signal on a worker op";
  }
  return "?";
}

// When the test thread acts.
struct Moment {
  enum class Kind { kNow, kAfterBlocks, kAfterMicros } kind = Kind::kNow;
  std::uint32_t value = 0;
};

std::string Describe(const Moment& moment) {
  switch (moment.kind) {
    case Moment::Kind::kNow:
      return "at once";
    case Moment::Kind::kAfterBlocks:
      return "after " + std::to_string(moment.value) + " played blocks";
    case Moment::Kind::kAfterMicros:
      return "after " + std::to_string(moment.value) + " us";
  }
  return "?";
}

struct Plan {
  std::uint64_t seed = 0;
  Fault fault = Fault::kNone;
  int failingCreation = 0;                  // kThreadCreation: 1 capture, 2 playback, 3 filter
  std::uint64_t stopAtOp = 0;               // kStopOnWorkerOp, kFailureAndStop
  Direction failing = Direction::kCapture;  // kDeviceFailure, kFailureAndStop
  Moment faultMoment;                       // kStopFromTest, kDeviceFailure, kFailureAndStop
  int spuriousSignals = 0;
  Direction spuriousDirection = Direction::kCapture;
  Moment spuriousMoment;
  bool spaceTypedAhead = false;  // pressed before the program starts
  Moment spaceMoment;
  std::vector<int> keys;  // what is typed: other keys, the space, maybe more
  std::size_t keysThroughSpace = 0;
  int delayPercent = 0;  // chance that a kernel op is held up
  std::uint32_t jitterSeed = 0;
  std::uint32_t maxDelayMicros = 0;
  std::uint32_t maxBunch = 1;
};

bool ConstructionFault(Fault fault) {
  return fault == Fault::kOpenIn || fault == Fault::kOpenOut || fault == Fault::kThreadCreation;
}
bool StopOnWorkerOp(Fault fault) {
  return fault == Fault::kStopOnWorkerOp || fault == Fault::kFailureAndStop;
}
bool DeviceFailure(Fault fault) {
  return fault == Fault::kDeviceFailure || fault == Fault::kFailureAndStop;
}

Plan Decode(std::uint64_t seed) {
  std::mt19937_64 random(seed);
  const auto below = [&random](std::uint64_t bound) { return random() % bound; };
  // Short moments are the interesting ones (start-up races), so the scale is
  // logarithmic: as many runs act within 100 us as between 10 and 20 ms.
  const auto moment = [&] {
    Moment m;
    switch (below(3)) {
      case 0:
        break;
      case 1:
        m.kind = Moment::Kind::kAfterBlocks;
        m.value = static_cast<std::uint32_t>(below(9));
        break;
      default:
        m.kind = Moment::Kind::kAfterMicros;
        m.value = static_cast<std::uint32_t>(below(std::uint64_t{1} << below(15)));
        break;
    }
    return m;
  };

  Plan plan;
  plan.seed = seed;
  const std::uint64_t roll = below(100);
  plan.fault = roll < 40   ? Fault::kNone
               : roll < 55 ? Fault::kStopOnWorkerOp
               : roll < 65 ? Fault::kStopFromTest
               : roll < 80 ? Fault::kDeviceFailure
               : roll < 85 ? Fault::kFailureAndStop
               : roll < 92 ? Fault::kThreadCreation
               : roll < 96 ? Fault::kOpenIn
                           : Fault::kOpenOut;
  plan.failingCreation = 1 + static_cast<int>(below(3));
  // A block costs the workers some 25 kernel ops: up to about ten blocks in.
  plan.stopAtOp = 1 + below(std::uint64_t{1} << below(9));
  plan.failing = below(2) == 0 ? Direction::kCapture : Direction::kPlayback;
  plan.faultMoment = moment();
  if (below(4) == 0) {
    plan.spuriousSignals = 1 + static_cast<int>(below(3));
    plan.spuriousDirection = below(2) == 0 ? Direction::kCapture : Direction::kPlayback;
    plan.spuriousMoment = moment();
  }
  // Typed ahead only where no test-thread failure has to come before it.
  plan.spaceTypedAhead =
      (plan.fault == Fault::kNone || plan.fault == Fault::kStopOnWorkerOp) && below(8) == 0;
  plan.spaceMoment = moment();
  const int others = static_cast<int>(below(3));
  for (int i = 0; i < others; ++i) plan.keys.push_back(below(2) == 0 ? 'x' : 3);  // Ctrl+C too
  plan.keys.push_back(' ');
  plan.keysThroughSpace = plan.keys.size();
  if (below(3) == 0) plan.keys.push_back('q');  // never read
  static constexpr int kDelayPercents[] = {0, 1, 5, 20, 50};
  plan.delayPercent = kDelayPercents[below(5)];
  plan.jitterSeed = below(4) == 0 ? 0 : 1 + static_cast<std::uint32_t>(below(1000000));
  plan.maxDelayMicros = static_cast<std::uint32_t>(below(201));
  plan.maxBunch = 1 + static_cast<std::uint32_t>(below(3));
  return plan;
}

std::string Describe(const Plan& plan) {
  std::string text = "seed " + std::to_string(plan.seed) + ": fault " + FaultName(plan.fault);
  switch (plan.fault) {
    case Fault::kThreadCreation:
      text += " (creation " + std::to_string(plan.failingCreation) + ")";
      break;
    case Fault::kStopOnWorkerOp:
      text += " (op " + std::to_string(plan.stopAtOp) + ")";
      break;
    case Fault::kStopFromTest:
      text += " (" + Describe(plan.faultMoment) + ")";
      break;
    case Fault::kDeviceFailure:
    case Fault::kFailureAndStop:
      text += std::string(" (") + (plan.failing == Direction::kCapture ? "input" : "output") +
              ", " + Describe(plan.faultMoment);
      if (plan.fault == Fault::kFailureAndStop) text += ", op " + std::to_string(plan.stopAtOp);
      text += ")";
      break;
    default:
      break;
  }
  if (plan.spuriousSignals > 0) {
    text += "; " + std::to_string(plan.spuriousSignals) + " spurious signals to the " +
            (plan.spuriousDirection == Direction::kCapture ? "input " : "output ") +
            Describe(plan.spuriousMoment);
  }
  text +=
      "; space " + (plan.spaceTypedAhead ? std::string("typed ahead") : Describe(plan.spaceMoment));
  text += ", " + std::to_string(plan.keysThroughSpace) + " keys through it";
  text += "; kernel delays " + std::to_string(plan.delayPercent) + "%";
  text += "; device jitter " + std::to_string(plan.jitterSeed) + "/" +
          std::to_string(plan.maxDelayMicros) + "us/bunch " + std::to_string(plan.maxBunch);
  return text;
}

// --- One run's shared state, the kernel hook and the hang report -------------

enum class Role {
  kUnknown,
  kTest,
  kMain,
  kWorker,
  kCapture,
  kPlayback,
  kFilter,
  kInDriver,
  kOutDriver
};

const char* RoleName(Role role) {
  static constexpr const char* kNames[] = {"other",  "test",         "main",
                                           "worker", "capture",      "playback",
                                           "filter", "input device", "output device"};
  return kNames[static_cast<int>(role)];
}

bool IsWorker(Role role) {
  return role == Role::kWorker || role == Role::kCapture || role == Role::kPlayback ||
         role == Role::kFilter;
}

const char* OpName(int op) {
  static constexpr const char* kNames[] = {"SetEvent", "ResetEvent", "ReleaseMutex",
                                           "WaitOne",  "WaitAll",    "WaitAny"};
  return op >= 0 && op < 6 ? kNames[op] : "none";
}

// What a thread began last, written by the thread itself and read by the
// watchdog: atomics only.
struct ThreadRecord {
  std::atomic<int> role{0};
  std::atomic<std::size_t> id{0};  // hash of the thread's id
  std::atomic<std::uint64_t> ops{0};
  std::atomic<int> op{-1};
  std::atomic<std::size_t> count{0};
  std::array<std::atomic<Handle>, 3> handles{};
};

// The role a program thread is known to have from its start.
thread_local Role knownRole = Role::kUnknown;

struct HookThread {
  std::uint64_t generation = 0;
  ThreadRecord* record = nullptr;
  std::uint64_t random = 0;
  bool inside = false;
  bool worker = false;  // counted among the workers seen; its end is counted too
};
thread_local HookThread hookThread;

std::uint64_t NextRandom(std::uint64_t& state) {  // splitmix64
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

class Schedule {
 public:
  static constexpr std::size_t kMaxThreads = 16;
  static constexpr int kWorkers = 3;

  // Test thread, with no program thread alive.
  void Begin(const Plan& runPlan) {
    plan = runPlan;
    stopHandle = stopSignal.Handle();
    nextSlot.store(0);
    for (ThreadRecord& record : threads) {
      record.role.store(0);
      record.id.store(0);
      record.ops.store(0);
      record.op.store(-1);
      record.count.store(0);
      for (auto& handle : record.handles) handle.store(nullptr);
    }
    workerOps.store(0);
    keysTyped.store(false);
    stopSeen.store(false);
    stopFired.store(false);
    const std::lock_guard lock(mutex);
    played.clear();
    playedBlocks = 0;
    ended = false;
    exitStatus = -1;
    workersSeen = 0;
    workersExited = 0;
    generation.fetch_add(1);
  }

  static void Hook(KernelOp op, const Handle* objects, std::size_t count, void* context) {
    static_cast<Schedule*>(context)->OnKernelOp(op, objects, count);
  }

  // The kernel's thread-end hook, on a program thread that has returned from
  // its body. Only a worker thread of this run counts.
  static void ThreadEnded(Handle, void* context) {
    const HookThread& self = hookThread;
    if (self.worker) static_cast<Schedule*>(context)->WorkerExited(self.generation);
  }

  static void Sink(const std::int16_t* samples, std::size_t count, void* context) {
    auto* self = static_cast<Schedule*>(context);
    const std::lock_guard lock(self->mutex);
    self->played.insert(self->played.end(), samples, samples + count);
    self->playedBlocks = self->played.size() / kBlockSamples;
    self->changed.notify_all();
  }

  // The program's main thread, when RunProgram has returned.
  void Ended(int status) {
    const std::lock_guard lock(mutex);
    ended = true;
    exitStatus = status;
    changed.notify_all();
  }

  void WorkerExited(std::uint64_t ofGeneration) {
    const std::lock_guard lock(mutex);
    if (ofGeneration != generation.load()) return;
    ++workersExited;
    changed.notify_all();
  }

  // Test thread: blocks until the moment has come, the stop signal has been
  // set or the program has ended.
  void WaitFor(const Moment& moment) {
    std::unique_lock lock(mutex);
    const auto interrupted = [this] { return ended || stopSeen.load(); };
    switch (moment.kind) {
      case Moment::Kind::kNow:
        return;
      case Moment::Kind::kAfterBlocks:
        changed.wait(lock, [&] { return interrupted() || playedBlocks >= moment.value; });
        return;
      case Moment::Kind::kAfterMicros:
        changed.wait_until(lock, Clock::now() + std::chrono::microseconds(moment.value),
                           interrupted);
        return;
    }
  }

  // Test thread: blocks until the stop signal has been set, or the program
  // has ended.
  void WaitForStop() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return ended || stopSeen.load(); });
  }

  // Test thread, once the stop signal is set: blocks until all three
  // workers have left by themselves, or the program has ended (it does so
  // without a key wait when the signal came before it). A worker left
  // waiting in a queue would hang here.
  void WaitForWorkersToLeave() {
    std::unique_lock lock(mutex);
    changed.wait(
        lock, [this] { return ended || (workersSeen == kWorkers && workersExited == kWorkers); });
  }

  void WaitForEnd() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return ended; });
  }

  bool HasEnded() {
    const std::lock_guard lock(mutex);
    return ended;
  }

  int ExitStatus() {
    const std::lock_guard lock(mutex);
    return exitStatus;
  }

  Samples TakePlayed() {
    const std::lock_guard lock(mutex);
    return std::move(played);
  }

  // The test thread has typed the keys.
  void KeysTyped() { keysTyped.store(true); }

  // The test thread sets the stop signal and notes that it did.
  void SetStop() {
    stopFired.store(true);
    stopSignal.Set();
  }
  bool StopFired() const { return stopFired.load(); }

  // Watchdog thread: where every thread is, then the end of the process.
  [[noreturn]] void ReportHang() {
    std::fprintf(stderr, "\nstress: the run did not end within %d s\n  %s\n",
                 static_cast<int>(kHangBound.count()), Describe(plan).c_str());
    std::fprintf(stderr, "  last kernel operation begun by each thread:\n");
    const std::size_t used = std::min(nextSlot.load(), kMaxThreads);
    for (std::size_t i = 0; i < used; ++i) {
      const ThreadRecord& record = threads[i];
      const int op = record.op.load();
      std::string handles;
      const std::size_t count = std::min<std::size_t>(record.count.load(), 3);
      for (std::size_t h = 0; h < count; ++h) {
        if (h > 0) handles += ", ";
        handles += HandleName(record.handles[h].load());
      }
      std::fprintf(stderr, "    %-13s (thread %zx): %llu ops, last %s(%s%s)\n",
                   RoleName(static_cast<Role>(record.role.load())), record.id.load(),
                   static_cast<unsigned long long>(record.ops.load()), OpName(op), handles.c_str(),
                   record.count.load() > 3 ? ", ..." : "");
    }
    std::unique_lock lock(mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      std::fprintf(stderr,
                   "  played blocks %zu; worker threads seen %d, ended %d; stop signal %s; "
                   "keys %s; program %s\n",
                   playedBlocks, workersSeen, workersExited, stopSeen.load() ? "set" : "clear",
                   keysTyped.load() ? "typed" : "not typed yet", ended ? "ended" : "running");
    }
    std::fflush(stderr);
    std::abort();  // the program's threads would go on using this test's objects
  }

 private:
  void OnKernelOp(KernelOp op, const Handle* objects, std::size_t count) {
    if (op == KernelOp::kSetEvent && count == 1 && objects[0] == stopHandle) NoteStopSet();
    HookThread& self = hookThread;
    if (self.inside) return;  // the stop signal set from inside the hook
    self.inside = true;
    if (self.generation != generation.load()) Register(self, op, objects);
    ThreadRecord* record = self.record;
    Role role = Role::kUnknown;
    if (record != nullptr) {
      role = Refine(*record, op, objects, count);
      record->count.store(count);
      for (std::size_t i = 0; i < std::min<std::size_t>(count, 3); ++i) {
        record->handles[i].store(objects[i]);
      }
      record->op.store(static_cast<int>(op));
      record->ops.fetch_add(1, std::memory_order_relaxed);
    }
    if (StopOnWorkerOp(plan.fault) && IsWorker(role) &&
        workerOps.fetch_add(1) + 1 == plan.stopAtOp) {
      SetStop();
    }
    if (plan.delayPercent > 0 &&
        NextRandom(self.random) % 100 < static_cast<std::uint64_t>(plan.delayPercent)) {
      std::this_thread::sleep_for(std::chrono::microseconds(NextRandom(self.random) % 201));
    }
    self.inside = false;
  }

  void Register(HookThread& self, KernelOp op, const Handle* objects) {
    self.generation = generation.load();
    self.worker = false;
    const std::size_t slot = nextSlot.fetch_add(1);
    self.record = slot < kMaxThreads ? &threads[slot] : nullptr;
    self.random = plan.seed * 0x100000001B3ULL + slot;
    Role role = knownRole;
    if (role == Role::kUnknown) {
      // A worker's first act is to test the stop signal; a device driver's
      // is to signal its device event.
      if (op == KernelOp::kWaitOne && objects[0] == stopHandle) {
        role = Role::kWorker;
        self.worker = true;
        const std::lock_guard lock(mutex);
        ++workersSeen;
        changed.notify_all();
      } else if (op == KernelOp::kSetEvent) {
        if (objects[0] == FakeAudio::DeviceEvent(Direction::kCapture)) role = Role::kInDriver;
        if (objects[0] == FakeAudio::DeviceEvent(Direction::kPlayback)) role = Role::kOutDriver;
      }
    }
    if (self.record != nullptr) {
      self.record->role.store(static_cast<int>(role));
      self.record->id.store(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    }
  }

  // A worker's role shows in its first device or queue operation.
  static Role Refine(ThreadRecord& record, KernelOp op, const Handle* objects, std::size_t count) {
    auto role = static_cast<Role>(record.role.load());
    if (role != Role::kWorker) return role;
    const Handle device = op == KernelOp::kResetEvent              ? objects[0]
                          : op == KernelOp::kWaitAny && count == 3 ? objects[2]
                                                                   : nullptr;
    if (device != nullptr && device == FakeAudio::DeviceEvent(Direction::kCapture)) {
      role = Role::kCapture;
    } else if (device != nullptr && device == FakeAudio::DeviceEvent(Direction::kPlayback)) {
      role = Role::kPlayback;
    } else if (op == KernelOp::kWaitAll && count == 2) {
      role = Role::kFilter;  // the device workers name their device event first
    }
    record.role.store(static_cast<int>(role));
    return role;
  }

  void NoteStopSet() {
    if (stopSeen.exchange(true)) return;
    const std::lock_guard lock(mutex);
    changed.notify_all();
  }

  std::string HandleName(Handle handle) const {
    if (handle == nullptr) return "null";
    if (handle == stopHandle) return "stop signal";
    if (handle == FakeAudio::DeviceEvent(Direction::kCapture)) return "input device event";
    if (handle == FakeAudio::DeviceEvent(Direction::kPlayback)) return "output device event";
    char text[32];
    std::snprintf(text, sizeof text, "%p", static_cast<const void*>(handle));
    return text;
  }

  Plan plan;
  Handle stopHandle = nullptr;
  std::atomic<std::uint64_t> generation{0};
  std::array<ThreadRecord, kMaxThreads> threads;
  std::atomic<std::size_t> nextSlot{0};
  std::atomic<std::uint64_t> workerOps{0};
  std::atomic<bool> keysTyped{false};
  std::atomic<bool> stopSeen{false};
  std::atomic<bool> stopFired{false};

  std::mutex mutex;
  std::condition_variable changed;
  Samples played;
  std::size_t playedBlocks = 0;
  bool ended = false;
  int exitStatus = -1;
  int workersSeen = 0;
  int workersExited = 0;
};

// Aborts the process with the schedule's hang report when a run outlives its
// bound. The bound is a watchdog, not a timing assertion: no run comes near it.
class Watchdog {
 public:
  Watchdog() : thread([this] { Watch(); }) {}
  ~Watchdog() {
    {
      const std::lock_guard lock(mutex);
      quit = true;
      changed.notify_all();
    }
    thread.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void Arm(Schedule* schedule) {
    const std::lock_guard lock(mutex);
    watched = schedule;
    deadline = Clock::now() + kHangBound;
    changed.notify_all();
  }
  void Disarm() {
    const std::lock_guard lock(mutex);
    watched = nullptr;
    changed.notify_all();
  }

 private:
  void Watch() {
    std::unique_lock lock(mutex);
    while (!quit) {
      if (watched == nullptr) {
        changed.wait(lock);
      } else if (changed.wait_until(lock, deadline) == std::cv_status::timeout &&
                 watched != nullptr && Clock::now() >= deadline) {
        watched->ReportHang();
      }
    }
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool quit = false;
  Schedule* watched = nullptr;
  Clock::time_point deadline;
  std::thread thread;
};

// --- Running and judging one schedule ----------------------------------------

struct CreationFault {
  int failAt = 0;
  std::atomic<int> made{0};
};

bool FailNthCreation(void* context) {
  auto* fault = static_cast<CreationFault*>(context);
  return ++fault->made == fault->failAt;
}

struct Outcome {
  int exitStatus = -1;
  std::string text;
  std::string reports;  // what the program reported after the run
  int readKeyCalls = 0;
  Samples played;
  std::vector<std::string> calls;
  bool stopFired = false;     // the schedule set the stop signal
  bool failInjected = false;  // a device was open when the schedule failed it
};

void PushKeys(platform::ScriptedConsole& console, const std::vector<int>& keys,
              Schedule& schedule) {
  schedule.KeysTyped();
  for (int key : keys) console.PushKeys({key});
}

Outcome Run(const Plan& plan, Schedule& schedule, Watchdog& watchdog) {
  pipeline::stopSignal.ClearForTesting();
  audio::fake::Options options;
  options.failOpenIn = plan.fault == Fault::kOpenIn;
  options.failOpenOut = plan.fault == Fault::kOpenOut;
  options.automaticCapture = options.automaticPlayback = true;
  options.jitterSeed = plan.jitterSeed;
  options.maxDelayMicros = plan.maxDelayMicros;
  options.maxBunch = plan.maxBunch;
  options.playedSink = &Schedule::Sink;
  options.playedContext = &schedule;
  FakeAudio::Reset(options);
  schedule.Begin(plan);
  CreationFault creationFault;
  creationFault.failAt = plan.fault == Fault::kThreadCreation ? plan.failingCreation : 0;
  platform::SetThreadCreationFault(&FailNthCreation, &creationFault);
  platform::SetKernelHook(&Schedule::Hook, &schedule);
  platform::SetThreadEndHook(&Schedule::ThreadEnded, &schedule);

  Outcome outcome;
  platform::ScriptedConsole console;
  if (plan.spaceTypedAhead) PushKeys(console, plan.keys, schedule);
  watchdog.Arm(&schedule);
  std::thread program([&console, &schedule] {
    knownRole = Role::kMain;
    int status;
    {
      platform::ScopedConsole scoped(console);
      status = pipeline::RunProgram();
    }
    schedule.Ended(status);
  });

  if (plan.spuriousSignals > 0) {
    schedule.WaitFor(plan.spuriousMoment);
    for (int i = 0; i < plan.spuriousSignals; ++i)
      FakeAudio::SignalSpurious(plan.spuriousDirection);
  }
  bool stopComing = false;  // the test thread did something that must set the stop signal
  if (plan.fault == Fault::kStopFromTest || DeviceFailure(plan.fault)) {
    schedule.WaitFor(plan.faultMoment);
    // The space is not pressed yet, so the program cannot have ended unless
    // the stop signal was set already.
    if (!schedule.HasEnded()) {
      if (plan.fault == Fault::kStopFromTest) {
        schedule.SetStop();
        stopComing = true;
      } else {
        outcome.failInjected = FakeAudio::Fail(plan.failing);
        stopComing = outcome.failInjected;
      }
    }
  }
  if (!plan.spaceTypedAhead) {
    // A worker that meets the failure must set the stop signal before any
    // quit request could end its loop.
    if (stopComing) schedule.WaitForStop();
    schedule.WaitFor(plan.spaceMoment);
    // After a failure the workers wind down by themselves, the space not yet
    // pressed; only then is it.
    if (stopComing || pipeline::stopSignal.IsSet()) schedule.WaitForWorkersToLeave();
    PushKeys(console, plan.keys, schedule);
  }
  schedule.WaitForEnd();
  program.join();
  watchdog.Disarm();
  platform::SetKernelHook(nullptr, nullptr);
  platform::SetThreadCreationFault(nullptr, nullptr);
  platform::SetThreadEndHook(nullptr, nullptr);

  outcome.exitStatus = schedule.ExitStatus();
  outcome.text = console.Text();
  outcome.reports = console.Reports();
  outcome.readKeyCalls = console.ReadKeyCalls();
  outcome.played = schedule.TakePlayed();
  outcome.calls = FakeAudio::Calls();
  outcome.stopFired = schedule.StopFired();
  return outcome;
}

// For each direction: an open is closed once, no buffer is handed over after
// the device was reset, and none at all when the program never ran.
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

// Runs the schedules of `count` seeds from `first` (count 0: no limit), or
// until `seconds` have passed (0: no limit), stopping at the first that
// fails. Returns how many ran.
std::uint64_t RunSchedules(std::uint64_t first, std::uint64_t count, std::uint64_t seconds,
                           bool progress) {
  knownRole = Role::kTest;
  Schedule schedule;
  Watchdog watchdog;
  const Clock::time_point start = Clock::now();
  std::uint64_t ran = 0;
  for (std::uint64_t seed = first; count == 0 || seed - first < count; ++seed) {
    if (seconds != 0 && Clock::now() - start >= std::chrono::seconds(seconds)) break;
    const Plan plan = Decode(seed);
    SCOPED_TRACE(Describe(plan));
    const Outcome outcome = Run(plan, schedule, watchdog);
    // The program caught a termination request meant for this process (it
    // turns them into the end of its key wait): stop, judging nothing.
    if (platform::TerminationRequest() != 0) {
      std::fprintf(stderr, "stress: stopped by signal %d after %llu schedules\n",
                   platform::TerminationRequest(), static_cast<unsigned long long>(ran));
      break;
    }
    Judge(plan, outcome);
    ++ran;
    if (::testing::Test::HasFailure()) {
      std::string calls;
      for (const std::string& call : outcome.calls) calls += " " + call;
      std::fprintf(stderr, "stress: the devices saw:%s\n", calls.c_str());
    }
    if (::testing::Test::HasFailure()) {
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

class StressTest : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::SetKernelHook(nullptr, nullptr);
    platform::SetThreadCreationFault(nullptr, nullptr);
    platform::SetThreadEndHook(nullptr, nullptr);
    pipeline::stopSignal.ClearForTesting();
  }
};

// Counts the queue waits (wait-all on a mutex and an event) that threads
// other than the test's begin.
struct QueueWaits {
  std::thread::id testThread;
  std::mutex mutex;
  std::condition_variable changed;
  int begun = 0;
};

void CountQueueWaits(KernelOp op, const Handle*, std::size_t count, void* context) {
  auto* waits = static_cast<QueueWaits*>(context);
  if (op != KernelOp::kWaitAll || count != 2 || std::this_thread::get_id() == waits->testThread) {
    return;
  }
  const std::lock_guard lock(waits->mutex);
  ++waits->begun;
  waits->changed.notify_all();
}

// Found by the schedules (seed 58): the stop signal set after the filter has
// gone into a queue wait but before the device workers have begun. They find
// the signal set and return at once; the filter must not be left waiting for
// a block, or for room, that no one will ever give it.
TEST_F(StressTest, DeviceWorkersThatStartAfterTheStopSignalReleaseTheFilter) {
  const struct {
    const char* name;
    int inputBlocks;   // put into the capture queue beforehand
    int outputBlocks;  // put into the playback queue beforehand
    int blockedWait;   // the filter's queue wait that blocks
  } cases[] = {
      {"waiting for input", 0, 0, 1},
      // Gets two blocks, then cannot put its first output: the queue is full.
      {"waiting for room for output", 2, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pipeline::stopSignal.ClearForTesting();
    audio::fake::Options options;
    options.automaticCapture = options.automaticPlayback = true;
    FakeAudio::Reset(options);
    auto [capture, playback, filter] = pipeline::BuildWorkers();
    ASSERT_TRUE(capture && playback && filter);
    const Samples block(kBlockSamples, 1);
    for (int i = 0; i < c.inputBlocks; ++i) ASSERT_TRUE(capture->Queue().Put(block.data()));
    for (int i = 0; i < c.outputBlocks; ++i) ASSERT_TRUE(playback->Queue().Put(block.data()));

    QueueWaits waits;
    waits.testThread = std::this_thread::get_id();
    platform::SetKernelHook(&CountQueueWaits, &waits);
    filter->Start();
    {
      std::unique_lock lock(waits.mutex);
      waits.changed.wait(lock, [&] { return waits.begun >= c.blockedWait; });
    }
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
    capture.reset();
    playback.reset();
    filter.reset();
  }
}

#if defined(LIVEFIR_FAKE_PROGRAM) && !defined(LIVEFIR_STRESS_FOREVER)

// --- The program as a process of its own ----------------------------------------
// Started in a session of its own, so with no controlling terminal, as under
// a service manager: its messages go to standard error, and only a
// termination signal ends its key wait.

struct Process {
  pid_t pid = -1;
  // Read ends of its standard output and error, and of its progress pipe.
  int output = -1;
  int error = -1;
  int progress = -1;
};

struct Texts {
  std::string output;
  std::string error;
  std::string progress;  // a 'b' per block played, an 's' when the stop signal is set
};

Process Spawn(const std::vector<std::string>& settings) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.insert(environment.end(), settings.begin(), settings.end());
  environment.emplace_back("LIVEFIR_FAKE_PROGRESS_FD=3");
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char program[] = LIVEFIR_FAKE_PROGRAM;
  char* argv[] = {program, nullptr};

  int output[2], error[2], progress[2];
  if (pipe2(output, O_CLOEXEC) != 0 || pipe2(error, O_CLOEXEC) != 0 ||
      pipe2(progress, O_CLOEXEC) != 0) {
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    setsid();
    const int nothing = open("/dev/null", O_RDONLY);
    if (nothing < 0 || dup2(nothing, 0) < 0 || dup2(output[1], 1) < 0 || dup2(error[1], 2) < 0 ||
        dup2(progress[1], 3) < 0) {
      _exit(126);
    }
    execve(program, argv, envp.data());
    _exit(127);
  }
  close(output[1]);
  close(error[1]);
  close(progress[1]);
  return {pid, output[0], error[0], progress[0]};
}

// Reads what the process writes until `until` holds of it, or until the
// process has closed all three pipes (it has ended). False in the latter
// case if `until` never held.
bool Pump(Process& process, Texts& texts, const std::function<bool(const Texts&)>& until) {
  for (;;) {
    if (until(texts)) return true;
    pollfd fds[3] = {
        {process.output, POLLIN, 0}, {process.error, POLLIN, 0}, {process.progress, POLLIN, 0}};
    std::string* into[3] = {&texts.output, &texts.error, &texts.progress};
    int* ends[3] = {&process.output, &process.error, &process.progress};
    if (process.output < 0 && process.error < 0 && process.progress < 0) return false;
    if (poll(fds, 3, -1) < 0) continue;  // EINTR
    for (int i = 0; i < 3; ++i) {
      if (fds[i].revents == 0) continue;
      char bytes[4096];
      const ssize_t got = read(*ends[i], bytes, sizeof bytes);
      if (got > 0) {
        into[i]->append(bytes, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(*ends[i]);
        *ends[i] = -1;  // poll ignores a negative descriptor
      }
    }
  }
}

// Kills the process if it outlives the bound, so that a hang shows as a
// failure rather than a stalled suite.
class ProcessWatchdog {
 public:
  explicit ProcessWatchdog(pid_t watched)
      : pid(watched), thread([this] {
          std::unique_lock lock(mutex);
          if (!changed.wait_for(lock, kHangBound, [this] { return done; })) {
            fired = true;
            kill(pid, SIGKILL);
          }
        }) {}
  ~ProcessWatchdog() { Stop(); }
  ProcessWatchdog(const ProcessWatchdog&) = delete;
  ProcessWatchdog& operator=(const ProcessWatchdog&) = delete;

  // Returns whether the bound was reached.
  bool Stop() {
    {
      const std::lock_guard lock(mutex);
      done = true;
      changed.notify_all();
    }
    if (thread.joinable()) thread.join();
    return fired;
  }

 private:
  const pid_t pid;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool fired = false;
  std::thread thread;
};

TEST(ProgramProcessTest, EndsOnTerminationSignalsAndFailuresWithNoTerminal) {
  const std::string playedPath = ::testing::TempDir() + "livefir-stress-played.raw";
  const struct {
    const char* name;
    std::vector<std::string> settings;
    std::vector<int> signals;  // sent once the announcement is out and...
    std::size_t afterBlocks;   // ...this many blocks have been played,
    bool afterStop;            // ...or the stop signal has been set
    int status;
    std::string error;  // all that standard error receives
  } cases[] = {
      {"SIGTERM while streaming", {}, {SIGTERM}, 3, false, 128 + SIGTERM, kAnnouncement},
      {"SIGINT before any block", {}, {SIGINT}, 0, false, 128 + SIGINT, kAnnouncement},
      {"SIGHUP", {}, {SIGHUP}, 1, false, 128 + SIGHUP, kAnnouncement},
      // The second request comes during the shutdown and changes nothing.
      {"SIGINT, then SIGTERM", {}, {SIGINT, SIGTERM}, 2, false, 128 + SIGINT, kAnnouncement},
      // The workers wind down by themselves; the key wait goes on until the
      // signal, and the failure decides the status.
      {"input failure, then SIGTERM",
       {"LIVEFIR_FAKE_FAIL_AFTER=2"},
       {SIGTERM},
       0,
       true,
       pipeline::kExitFailure,
       std::string(kAnnouncement) + "livefir: wave in device failed\n"},
      // No key wait: the program ends by itself.
      {"input does not open",
       {"LIVEFIR_FAKE_FAIL_OPEN=in"},
       {},
       0,
       false,
       pipeline::kExitFailure,
       "Can not open wave in device\n"},
      {"output does not open",
       {"LIVEFIR_FAKE_FAIL_OPEN=out"},
       {},
       0,
       false,
       pipeline::kExitFailure,
       "Can not open wave out device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> settings = c.settings;
    settings.push_back("LIVEFIR_FAKE_PLAYED=" + playedPath);
    std::remove(playedPath.c_str());
    Process process = Spawn(settings);
    ASSERT_GT(process.pid, 0) << "cannot start " << LIVEFIR_FAKE_PROGRAM;
    ProcessWatchdog watchdog(process.pid);
    Texts texts;
    if (!c.signals.empty()) {
      const bool ready = Pump(process, texts, [&c](const Texts& t) {
        const bool announced = t.error.find(kAnnouncement) != std::string::npos;
        const bool far = c.afterStop
                             ? t.progress.find('s') != std::string::npos
                             : static_cast<std::size_t>(std::count(
                                   t.progress.begin(), t.progress.end(), 'b')) >= c.afterBlocks;
        return announced && far;
      });
      EXPECT_TRUE(ready) << "the program ended before the signal; it wrote: " << texts.error;
      for (int signalNumber : c.signals) kill(process.pid, signalNumber);
    }
    Pump(process, texts, [](const Texts&) { return false; });
    int status = 0;
    ASSERT_EQ(waitpid(process.pid, &status, 0), process.pid);
    EXPECT_FALSE(watchdog.Stop()) << "the program did not end";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_EQ(texts.error, c.error);
    EXPECT_EQ(texts.output, "") << "the program wrote to standard output";

    std::FILE* file = std::fopen(playedPath.c_str(), "rb");
    ASSERT_NE(file, nullptr) << "nothing recorded";
    Samples played;
    std::int16_t chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, sizeof chunk[0], 4096, file)) > 0;) {
      played.insert(played.end(), chunk, chunk + got);
    }
    std::fclose(file);
    const std::string fault = CheckPlayed(played);
    EXPECT_TRUE(fault.empty()) << fault;
    EXPECT_GE(played.size(), c.afterBlocks * kBlockSamples);
  }
  std::remove(playedPath.c_str());
}

#endif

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

class RandomSchedules : public StressTest, public ::testing::WithParamInterface<int> {};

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
INSTANTIATE_TEST_SUITE_P(Shards, RandomSchedules, ::testing::Range(0, kShards));

#endif

}  // namespace
}  // namespace livefir::stress
