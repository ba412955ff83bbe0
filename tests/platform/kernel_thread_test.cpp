// Threads, zero-filled memory and the test seams of the kernel services.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "pipeline/program.h"  // a buffer the size of the program's block
#include "platform/kernel.h"
#include "platform/kernel_test_support.h"

namespace livefir::platform {
namespace {

using namespace kernel_test;

// --- Threads -----------------------------------------------------------------

class ThreadTest : public KernelTest {};

TEST_F(ThreadTest, CreatedSuspendedRunsNothingUntilResumedThenRunsOnce) {
  std::atomic<int> runs{0};
  std::promise<void> ran;
  auto ranFuture = ran.get_future();
  KernelThread thread([&] {
    if (++runs == 1) ran.set_value();
  });
  ASSERT_NE(thread.Get(), nullptr);
  EXPECT_TRUE(IsThreadActive(thread.Get()));
  EXPECT_EQ(WaitOne(thread.Get(), Timeout::kZero), kWaitTimeout);
  EXPECT_TRUE(StaysBlocked(ranFuture));
  EXPECT_EQ(runs, 0);

  thread.Resume();
  EXPECT_EQ(WaitOne(thread.Get(), Timeout::kInfinite), 0);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(IsThreadActive(thread.Get()));
  EXPECT_EQ(WaitOne(thread.Get(), Timeout::kZero), 0);
  // Neither a second resume nor an end touches a thread that has ended.
  thread.Resume();
  EndThread(thread.Get());
  EndThread(thread.Get());
  EXPECT_EQ(WaitOne(thread.Get(), Timeout::kInfinite), 0);
  EXPECT_EQ(runs, 1);
}

// A thread that was never resumed is ended, or closed, without its body
// running, also if it is resumed after the end. Closing joins the thread, so
// the count read afterwards is final. Each thread is first shown to stay
// suspended, so the end finds it parked at its start, not yet starting.
TEST_F(ThreadTest, NeverResumedThreadEndsWithoutRunningItsBody) {
  enum class End { kEndThread, kEndThenResume, kResumeAfterEndRequestedTwice, kCloseOnly };
  for (End end : {End::kEndThread, End::kEndThenResume, End::kResumeAfterEndRequestedTwice,
                  End::kCloseOnly}) {
    SCOPED_TRACE(static_cast<int>(end));
    std::atomic<int> runs{0};
    std::promise<void> ran;
    auto ranFuture = ran.get_future();
    {
      KernelThread thread([&] {
        ++runs;
        ran.set_value();
      });
      ASSERT_NE(thread.Get(), nullptr);
      EXPECT_TRUE(StaysBlocked(ranFuture));
      if (end != End::kCloseOnly) {
        EndThread(thread.Get());
        EXPECT_FALSE(IsThreadActive(thread.Get()));
        EXPECT_EQ(WaitOne(thread.Get(), Timeout::kZero), 0);
      }
      if (end == End::kResumeAfterEndRequestedTwice) EndThread(thread.Get());
      if (end != End::kEndThread && end != End::kCloseOnly) thread.Resume();
    }
    EXPECT_EQ(runs, 0);
  }
}

TEST_F(ThreadTest, IsThreadActiveWhileSuspendedOrRunningOnly) {
  Owned started = NewEvent(false);
  Owned finish = NewEvent(false);
  KernelThread thread([&] {
    SetEvent(started.get());
    WaitOne(finish.get(), Timeout::kInfinite);
  });
  ASSERT_NE(thread.Get(), nullptr);
  EXPECT_TRUE(IsThreadActive(thread.Get()));  // suspended
  thread.Resume();
  ASSERT_EQ(WaitOne(started.get(), Timeout::kInfinite), 0);
  EXPECT_TRUE(IsThreadActive(thread.Get()));  // running
  SetEvent(finish.get());
  ASSERT_EQ(WaitOne(thread.Get(), Timeout::kInfinite), 0);
  EXPECT_FALSE(IsThreadActive(thread.Get()));  // ended by itself
  EXPECT_FALSE(IsThreadActive(nullptr));
  EXPECT_FALSE(IsThreadActive(finish.get()));  // not a thread at all
  EndThread(nullptr);
  ResumeThread(nullptr);
}

// The objects a thread can be blocked on when it is asked to end.
struct Objects {
  Owned clear = NewEvent(false);
  Owned set = NewEvent(true);
  Owned heldMutex = NewMutex();  // owned by the test's own thread
  Owned freeMutex = NewMutex();
  Owned finishOther = NewEvent(false);
  KernelThread other{[this] { WaitOne(finishOther.get(), Timeout::kInfinite); }};
};

// What the thread found once it was asked to end.
struct Findings {
  int blockedWait = 0;
  bool ending = false;
  int laterWaitOnSetEvent = 0;
  int laterWaitAllOnFreeObjects = 0;
  int zeroTestOfSetEvent = 0;
  int zeroTestOfClearEvent = 0;
  bool finished = false;
};

// From the moment EndThread is called the thread's wait fails, whichever
// kind it is; so does every later blocking wait, even one that could be met,
// while zero-timeout tests still tell the truth. EndThread returns only after
// the body has returned, and the failed waits took or changed nothing.
TEST_F(ThreadTest, EndingAThreadFailsTheWaitItIsBlockedInAndEveryLaterOne) {
  const struct {
    const char* name;
    int (*wait)(Objects& objects);
  } cases[] = {
      {"WaitOne on a clear event",
       [](Objects& o) { return WaitOne(o.clear.get(), Timeout::kInfinite); }},
      {"WaitOne on a mutex owned elsewhere",
       [](Objects& o) { return WaitOne(o.heldMutex.get(), Timeout::kInfinite); }},
      {"WaitAll on a free mutex and a clear event",
       [](Objects& o) {
         const Handle set[] = {o.freeMutex.get(), o.clear.get()};
         return WaitAll(set, 2);
       }},
      {"WaitAny on a mutex owned elsewhere and a clear event",
       [](Objects& o) {
         const Handle set[] = {o.heldMutex.get(), o.clear.get()};
         return WaitAny(set, 2);
       }},
      {"WaitOne on a running thread",
       [](Objects& o) { return WaitOne(o.other.Get(), Timeout::kInfinite); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Objects objects;
    ASSERT_NE(objects.other.Get(), nullptr);
    objects.other.Resume();
    ASSERT_EQ(WaitOne(objects.heldMutex.get(), Timeout::kZero), 0);
    Findings found;
    std::promise<void> waitReturned;
    auto waitReturnedFuture = waitReturned.get_future();
    Gate finish;
    WaitWatch watch({objects.clear.get(), objects.heldMutex.get(), objects.other.Get()});
    KernelThread thread([&] {
      found.blockedWait = c.wait(objects);
      waitReturned.set_value();
      found.ending = CurrentThreadEnding();
      found.laterWaitOnSetEvent = WaitOne(objects.set.get(), Timeout::kInfinite);
      const Handle freeSet[] = {objects.freeMutex.get(), objects.set.get()};
      found.laterWaitAllOnFreeObjects = WaitAll(freeSet, 2);
      found.zeroTestOfSetEvent = WaitOne(objects.set.get(), Timeout::kZero);
      found.zeroTestOfClearEvent = WaitOne(objects.clear.get(), Timeout::kZero);
      finish.Pass();  // work that no wait is part of
      found.finished = true;
    });
    ASSERT_NE(thread.Get(), nullptr);
    EXPECT_FALSE(CurrentThreadEnding());
    thread.Resume();
    watch.AwaitEntered(1);
    EXPECT_TRUE(StaysBlocked(waitReturnedFuture));

    auto ender = OnOtherThread([&thread] { EndThread(thread.Get()); });
    waitReturnedFuture.wait();
    EXPECT_TRUE(StaysBlocked(ender));  // the body has not returned yet
    EXPECT_TRUE(IsThreadActive(thread.Get()));
    finish.Open();
    ender.get();
    EXPECT_FALSE(IsThreadActive(thread.Get()));
    // EndThread's return orders these reads after the body's writes.
    EXPECT_TRUE(found.finished);
    EXPECT_EQ(found.blockedWait, kWaitFailed);
    EXPECT_TRUE(found.ending);
    EXPECT_EQ(found.laterWaitOnSetEvent, kWaitFailed);
    EXPECT_EQ(found.laterWaitAllOnFreeObjects, kWaitFailed);
    EXPECT_EQ(found.zeroTestOfSetEvent, 0);
    EXPECT_EQ(found.zeroTestOfClearEvent, kWaitTimeout);
    EXPECT_FALSE(IsSet(objects.clear.get()));
    EXPECT_TRUE(IsSet(objects.set.get()));
    EXPECT_TRUE(FreeForOthers(objects.freeMutex.get()));
    EXPECT_FALSE(FreeForOthers(objects.heldMutex.get()));
    EXPECT_TRUE(IsThreadActive(objects.other.Get()));  // ending one thread ends no other
    ReleaseMutex(objects.heldMutex.get());
    SetEvent(objects.finishOther.get());
  }
}

// A thread asked to end while it owns a mutex is not stopped there: it
// completes its copy, releases the mutex, and only its next wait fails.
TEST_F(ThreadTest, ThreadEndedWhileHoldingAMutexFinishesItsCopyAndReleasesIt) {
  Owned mutex = NewMutex();
  Handle m = mutex.get();
  std::vector<std::uint8_t> source(pipeline::kBlockBytes);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::vector<std::uint8_t> copy(source.size(), 0);
  int taken = -3;
  int nextWait = -3;
  std::promise<void> holding;
  auto holdingFuture = holding.get_future();
  Gate midCopy;
  KernelThread thread([&] {
    taken = WaitOne(m, Timeout::kInfinite);
    if (taken != 0) return;
    std::memcpy(copy.data(), source.data(), source.size() / 2);
    holding.set_value();
    midCopy.Pass();
    std::memcpy(copy.data() + source.size() / 2, source.data() + source.size() / 2,
                source.size() - source.size() / 2);
    ReleaseMutex(m);
    nextWait = WaitOne(m, Timeout::kInfinite);
  });
  ASSERT_NE(thread.Get(), nullptr);
  thread.Resume();
  holdingFuture.wait();
  auto ender = OnOtherThread([&thread] { EndThread(thread.Get()); });
  EXPECT_TRUE(StaysBlocked(ender));
  EXPECT_FALSE(FreeForOthers(m));  // still inside the copy, still owning the mutex
  midCopy.Open();
  ender.get();
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(copy, source);
  EXPECT_TRUE(FreeForOthers(m));
  EXPECT_EQ(nextWait, kWaitFailed);
}

// Waits that only the calling thread itself could satisfy fail rather than
// hang; a thread that asks for its own end is marked, and its waits fail.
TEST_F(ThreadTest, AThreadCannotWaitForItsOwnEnd) {
  Handle self = nullptr;
  Owned set = NewEvent(true);
  int waitOne = 0;
  int waitAll = 0;
  int beforeEnd = 0;
  int afterEnd = 0;
  bool ending = false;
  KernelThread thread([&] {
    waitOne = WaitOne(self, Timeout::kInfinite);
    waitAll = WaitAll(&self, 1);
    beforeEnd = WaitOne(set.get(), Timeout::kInfinite);
    EndThread(self);
    ending = CurrentThreadEnding();
    afterEnd = WaitOne(set.get(), Timeout::kInfinite);
  });
  ASSERT_NE(thread.Get(), nullptr);
  self = thread.Get();
  thread.Resume();  // orders the write of `self` before the body
  ASSERT_EQ(WaitOne(thread.Get(), Timeout::kInfinite), 0);
  EXPECT_EQ(waitOne, kWaitFailed);
  EXPECT_EQ(waitAll, kWaitFailed);
  EXPECT_EQ(beforeEnd, 0);
  EXPECT_TRUE(ending);
  EXPECT_EQ(afterEnd, kWaitFailed);
}

// --- Thread creation faults ---------------------------------------------------

struct FaultPlan {
  std::vector<bool> failures;  // one per creation, in order
  std::size_t calls = 0;
};

bool PlannedFault(void* context) {
  auto* plan = static_cast<FaultPlan*>(context);
  const std::size_t call = plan->calls++;
  return call < plan->failures.size() && plan->failures[call];
}

TEST_F(ThreadTest, CreationFaultDecidesEachCreationAndAFailedOneRunsNothing) {
  const std::vector<std::vector<bool>> plans = {
      {false, false, false}, {true, true, true}, {false, true, false}, {true, false, true}};
  for (const auto& failures : plans) {
    SCOPED_TRACE(testing::PrintToString(failures));
    FaultPlan plan{failures};
    SetThreadCreationFault(&PlannedFault, &plan);
    std::atomic<int> runs{0};
    std::vector<std::unique_ptr<KernelThread>> threads;
    for (std::size_t i = 0; i < failures.size(); ++i) {
      threads.push_back(std::make_unique<KernelThread>([&runs] { ++runs; }));
    }
    SetThreadCreationFault(nullptr, nullptr);
    EXPECT_EQ(plan.calls, failures.size());
    int created = 0;
    for (std::size_t i = 0; i < failures.size(); ++i) {
      EXPECT_EQ(threads[i]->Get() == nullptr, failures[i]) << i;
      if (threads[i]->Get() == nullptr) continue;
      ++created;
      threads[i]->Resume();
      EXPECT_EQ(WaitOne(threads[i]->Get(), Timeout::kInfinite), 0);
    }
    EXPECT_EQ(runs, created);
  }
  // With the fault removed, creation works again.
  KernelThread after([] {});
  EXPECT_NE(after.Get(), nullptr);
}

// Creating an event or a mutex, or allocating memory, fails where the
// resource fault says so, and only there; the fault learns what was asked.
struct ResourcePlan {
  bool fail = false;  // every creation
  std::vector<Resource> asked;
  std::vector<std::size_t> bytes;
};

bool PlannedResourceFault(Resource resource, std::size_t bytes, void* context) {
  auto* plan = static_cast<ResourcePlan*>(context);
  plan->asked.push_back(resource);
  plan->bytes.push_back(bytes);
  return plan->fail;
}

TEST_F(KernelTest, ResourceFaultDecidesEachEventMutexAndBuffer) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    ResourcePlan plan;
    plan.fail = fail;
    SetResourceFault(&PlannedResourceFault, &plan);
    const Owned event = NewEvent(false);
    const Owned mutex = NewMutex();
    // Any size: the hook is told the one asked for.
    constexpr std::size_t kBytes = 4096 + 3;
    void* memory = AllocZeroed(kBytes);
    SetResourceFault(nullptr, nullptr);
    EXPECT_EQ(event == nullptr, fail);
    EXPECT_EQ(mutex == nullptr, fail);
    EXPECT_EQ(memory == nullptr, fail);
    EXPECT_EQ(plan.asked,
              (std::vector<Resource>{Resource::kEvent, Resource::kMutex, Resource::kMemory}));
    EXPECT_EQ(plan.bytes, (std::vector<std::size_t>{0, 0, kBytes}));
    FreeZeroed(memory);
  }
}

// --- Bounded waits --------------------------------------------------------------

// The bound used where a wait must give up; what is asserted is the result,
// never how long it took.
constexpr std::uint32_t kBoundMs = 30;

TEST_F(ThreadTest, BoundedWaitsGiveUpTakingNothingOrReturnAsTheUnboundedOnesDo) {
  const Owned event = NewEvent(false);
  const Owned mutex = NewMutex();
  const Handle both[] = {mutex.get(), event.get()};
  // Nothing signalled: both give up, and the mutex stays free.
  EXPECT_EQ(WaitOneFor(event.get(), kBoundMs), kWaitTimeout);
  EXPECT_EQ(WaitAllFor(both, 2, kBoundMs), kWaitTimeout);
  EXPECT_TRUE(FreeForOthers(mutex.get()));
  // Signalled: they return at once, the wait-all taking the mutex.
  SetEvent(event.get());
  EXPECT_EQ(WaitOneFor(event.get(), kBoundMs), 0);
  EXPECT_EQ(WaitAllFor(both, 2, kBoundMs), 0);
  EXPECT_FALSE(FreeForOthers(mutex.get()));
  ReleaseMutex(mutex.get());
  // A bad wait fails as the unbounded one does.
  EXPECT_EQ(WaitOneFor(nullptr, kBoundMs), kWaitFailed);

  // A thread that ends within the bound; one that does not.
  KernelThread quick([] {});
  Gate gate;
  KernelThread slow([&gate] { gate.Pass(); });
  quick.Resume();
  slow.Resume();
  EXPECT_EQ(WaitOneFor(quick.Get(), 60'000), 0);
  EXPECT_EQ(WaitOneFor(slow.Get(), kBoundMs), kWaitTimeout);
  EXPECT_TRUE(IsThreadActive(slow.Get()));
  gate.Open();
  EXPECT_EQ(WaitOneFor(slow.Get(), 60'000), 0);
}

// Asking a thread to end does not wait; the thread's waits fail from then on
// and it ends by itself. A thread never resumed ends without its body.
TEST_F(ThreadTest, AskThreadToEndReturnsAtOnceAndTheThreadEndsBySelf) {
  const Owned never = NewEvent(false);
  Gate entered;
  std::atomic<int> waitResult{0};
  KernelThread waiting([&] {
    entered.Open();
    waitResult = WaitOne(never.get(), Timeout::kInfinite);
  });
  std::atomic<bool> ran{false};
  KernelThread suspended([&ran] { ran = true; });
  waiting.Resume();
  entered.Pass();
  AskThreadToEnd(waiting.Get());
  AskThreadToEnd(suspended.Get());
  EXPECT_EQ(WaitOne(waiting.Get(), Timeout::kInfinite), 0);
  EXPECT_EQ(WaitOne(suspended.Get(), Timeout::kInfinite), 0);
  EXPECT_EQ(waitResult, kWaitFailed);
  EXPECT_FALSE(ran);
}

// The end hook runs on the thread itself, with its handle, after the body has
// returned and while the thread does not yet count as ended; a thread ended
// before it was resumed runs no body and so reports no end.
struct EndRecord {
  std::mutex mutex;
  std::vector<Handle> ended;
  std::vector<std::thread::id> on;
  std::vector<bool> afterBody;
  // When set, the hook says it has been entered, then waits at hold.
  Gate* hold = nullptr;
  std::promise<void> entered;
  std::promise<void> bodyStarted;
  std::thread::id bodyThread;  // written by the body before bodyStarted
  std::atomic<bool> bodyReturned{false};
};

void RecordEnd(Handle thread, void* context) {
  auto* record = static_cast<EndRecord*>(context);
  {
    std::lock_guard lock(record->mutex);
    record->ended.push_back(thread);
    record->on.push_back(std::this_thread::get_id());
    record->afterBody.push_back(record->bodyReturned.load());
  }
  if (record->hold != nullptr) {
    record->entered.set_value();
    record->hold->Pass();
  }
}

TEST_F(ThreadTest, EndHookRunsOnTheThreadAfterItsBodyAndOnlyIfTheBodyRan) {
  enum class How { kRunsToTheEnd, kEndedWhileBlocked, kEndedBeforeResumed };
  for (How how : {How::kRunsToTheEnd, How::kEndedWhileBlocked, How::kEndedBeforeResumed}) {
    SCOPED_TRACE(static_cast<int>(how));
    EndRecord record;
    Gate hold;
    record.hold = how == How::kRunsToTheEnd ? &hold : nullptr;
    SetThreadEndHook(&RecordEnd, &record);
    const Handle never = CreateEvent(false);
    {
      KernelThread thread([&] {
        record.bodyThread = std::this_thread::get_id();
        record.bodyStarted.set_value();
        if (how == How::kEndedWhileBlocked) WaitOne(never, Timeout::kInfinite);
        record.bodyReturned = true;
      });
      ASSERT_NE(thread.Get(), nullptr);
      switch (how) {
        case How::kRunsToTheEnd: {
          thread.Resume();
          // Held inside the hook: the body has returned, the thread has not
          // ended yet.
          record.entered.get_future().wait();
          EXPECT_EQ(WaitOne(thread.Get(), Timeout::kZero), kWaitTimeout);
          hold.Open();
          EXPECT_EQ(WaitOne(thread.Get(), Timeout::kInfinite), 0);
          break;
        }
        case How::kEndedWhileBlocked:
          thread.Resume();
          record.bodyStarted.get_future().wait();
          EndThread(thread.Get());
          break;
        case How::kEndedBeforeResumed:
          EndThread(thread.Get());
          thread.Resume();
          break;
      }
      EXPECT_FALSE(IsThreadActive(thread.Get()));
      SetThreadEndHook(nullptr, nullptr);
      std::lock_guard lock(record.mutex);
      if (how == How::kEndedBeforeResumed) {
        EXPECT_TRUE(record.ended.empty());
      } else {
        ASSERT_EQ(record.ended.size(), 1U);
        EXPECT_EQ(record.ended[0], thread.Get());
        EXPECT_EQ(record.on[0], record.bodyThread);
        EXPECT_TRUE(record.afterBody[0]);
      }
    }
    CloseHandle(never);
  }
}

// --- Zero-filled memory --------------------------------------------------------

class MemoryTest : public KernelTest {};

TEST_F(MemoryTest, BuffersAreZeroFilledAlignedAndKeepTheirContentsAtOneAddress) {
  const std::size_t sizes[] = {0, 1, sizeof(void*) * 3, pipeline::kBlockBytes,
                               std::size_t{1} << 20};
  struct Buffer {
    std::uint8_t* memory;
    std::size_t bytes;
    std::uint8_t pattern;
  };
  std::vector<Buffer> buffers;
  for (std::size_t bytes : sizes) {
    SCOPED_TRACE(bytes);
    auto* memory = static_cast<std::uint8_t*>(AllocZeroed(bytes));
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % alignof(std::max_align_t), 0U);
    EXPECT_TRUE(std::all_of(memory, memory + bytes, [](std::uint8_t b) { return b == 0; }));
    const auto pattern = static_cast<std::uint8_t>(0xA0 + buffers.size());
    std::memset(memory, pattern, bytes);
    buffers.push_back({memory, bytes, pattern});
  }
  // Others come and go; each buffer keeps what was written through its
  // pointer, and memory given back and handed out again is zero again.
  for (int round = 0; round < 4; ++round) {
    for (Buffer& buffer : buffers) {
      SCOPED_TRACE(buffer.bytes);
      void* scratch = AllocZeroed(buffer.bytes);
      ASSERT_NE(scratch, nullptr);
      std::memset(scratch, 0xFF, buffer.bytes);
      FreeZeroed(scratch);
      auto* again = static_cast<std::uint8_t*>(AllocZeroed(buffer.bytes));
      ASSERT_NE(again, nullptr);
      EXPECT_TRUE(std::all_of(again, again + buffer.bytes, [](std::uint8_t b) { return b == 0; }));
      FreeZeroed(again);
      EXPECT_TRUE(std::all_of(buffer.memory, buffer.memory + buffer.bytes,
                              [&](std::uint8_t b) { return b == buffer.pattern; }));
    }
  }
  for (Buffer& buffer : buffers) FreeZeroed(buffer.memory);  // exactly once each
  FreeZeroed(nullptr);
}

// --- Kernel hook ------------------------------------------------------------------

struct Seen {
  KernelOp op;
  std::vector<Handle> objects;
  bool eventSetBefore;  // for kSetEvent and kResetEvent
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& seen, std::ostream* out) {
  *out << "{op " << static_cast<int>(seen.op) << ", objects";
  for (Handle object : seen.objects) *out << ' ' << static_cast<const void*>(object);
  *out << ", set before " << seen.eventSetBefore << '}';
}

struct Recorder {
  Handle watchedEvent = nullptr;
  std::vector<Seen> seen;
};

thread_local bool insideHook = false;

void Record(KernelOp op, const Handle* objects, std::size_t count, void* context) {
  if (insideHook) return;  // the test below of the event's state is itself a wait
  insideHook = true;
  auto* recorder = static_cast<Recorder*>(context);
  bool before = false;
  if (op == KernelOp::kSetEvent || op == KernelOp::kResetEvent) {
    // Runs a kernel operation from inside the hook: that only works if the
    // hook is called outside the kernel's lock, and it shows the state before
    // the operation takes effect.
    before = IsSet(recorder->watchedEvent);
  }
  recorder->seen.push_back({op, std::vector<Handle>(objects, objects + count), before});
  insideHook = false;
}

TEST_F(KernelTest, HookSeesEachOperationInOrderWithItsHandlesBeforeItTakesEffect) {
  Owned event = NewEvent(false);
  Owned other = NewEvent(true);
  Owned mutex = NewMutex();
  Handle e = event.get();
  Handle o = other.get();
  Handle m = mutex.get();
  Recorder recorder{e, {}};
  SetKernelHook(&Record, &recorder);
  SetEvent(e);
  ResetEvent(e);
  EXPECT_EQ(WaitOne(m, Timeout::kInfinite), 0);
  ReleaseMutex(m);
  const Handle pair[] = {m, o};
  EXPECT_EQ(WaitAll(pair, 2), 0);
  ReleaseMutex(m);
  const Handle any[] = {e, o};
  EXPECT_EQ(WaitAny(any, 2), 1);
  EXPECT_EQ(WaitOne(e, Timeout::kZero), kWaitTimeout);
  SetEvent(nullptr);
  // Creating, closing, thread control and memory are not reported.
  CloseHandle(CreateEvent(false));
  FreeZeroed(AllocZeroed(8));
  SetKernelHook(nullptr, nullptr);
  SetEvent(e);  // not seen once removed

  const std::vector<Seen> expected = {
      {KernelOp::kSetEvent, {e}, false},       {KernelOp::kResetEvent, {e}, true},
      {KernelOp::kWaitOne, {m}, false},        {KernelOp::kReleaseMutex, {m}, false},
      {KernelOp::kWaitAll, {m, o}, false},     {KernelOp::kReleaseMutex, {m}, false},
      {KernelOp::kWaitAny, {e, o}, false},     {KernelOp::kWaitOne, {e}, false},
      {KernelOp::kSetEvent, {nullptr}, false},
  };
  EXPECT_EQ(recorder.seen, expected);
}

}  // namespace
}  // namespace livefir::platform
