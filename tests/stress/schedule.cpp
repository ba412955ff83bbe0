#include "stress/schedule.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "pipeline/stop_signal.h"
#include "platform/console.h"
#include "platform/kernel.h"
#include "support/scripted_console.h"

namespace livefir::stress {

using audio::fake::FakeAudio;
using pipeline::stopSignal;
using platform::Handle;
using platform::KernelOp;
using Clock = std::chrono::steady_clock;

// --- Plans ---------------------------------------------------------------------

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
  // Counts runs across every Schedule of the process, so that a thread's
  // hookThread, left from a run of an earlier Schedule, never passes for one
  // of this run.
  static inline std::atomic<std::uint64_t> generation{0};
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

// --- Running one schedule -------------------------------------------------------

namespace {

struct CreationFault {
  int failAt = 0;
  std::atomic<int> made{0};
};

bool FailNthCreation(void* context) {
  auto* fault = static_cast<CreationFault*>(context);
  return ++fault->made == fault->failAt;
}

void PushKeys(test::ScriptedConsole& console, const std::vector<int>& keys, Schedule& schedule) {
  schedule.KeysTyped();
  for (int key : keys) console.PushKeys({key});
}

}  // namespace

ScheduleRunner::ScheduleRunner()
    : schedule_(std::make_unique<Schedule>()), watchdog_(std::make_unique<Watchdog>()) {
  knownRole = Role::kTest;
}

ScheduleRunner::~ScheduleRunner() = default;

Outcome ScheduleRunner::Run(const Plan& plan) {
  Schedule& schedule = *schedule_;
  Watchdog& watchdog = *watchdog_;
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
  test::ScriptedConsole console;
  if (plan.spaceTypedAhead) PushKeys(console, plan.keys, schedule);
  watchdog.Arm(&schedule);
  std::thread program([&console, &schedule] {
    knownRole = Role::kMain;
    int status;
    {
      test::ScopedConsole scoped(console);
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

}  // namespace livefir::stress
