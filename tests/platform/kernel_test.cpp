// Events, mutexes and waits of the kernel services, with real threads.
#include "platform/kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel_test_support.h"

namespace livefir::platform {
namespace {

using namespace kernel_test;

// --- Events ------------------------------------------------------------------

class EventTest : public KernelTest {};

// Each step is applied in order: 's' SetEvent, 'r' ResetEvent, and, on an
// event that must be set by then, 'w' WaitOne(kInfinite), 'a' WaitAny and
// 'l' WaitAll over it, each of which must return at once and leave it set.
struct EventCase {
  const char* name;
  bool initiallySet;
  const char* steps;
  bool setAfter;
};

const EventCase kEventCases[] = {
    {"created clear", false, "", false},
    {"created set", true, "", true},
    {"set", false, "s", true},
    {"set twice", false, "ss", true},
    {"reset", true, "r", false},
    {"reset twice", true, "rr", false},
    {"set then reset", false, "sr", false},
    {"reset then set", true, "rs", true},
    {"no wait clears it", false, "swalwal", true},
    {"reset after waits", true, "walr", false},
};

TEST_F(EventTest, StateFollowsSetAndResetOnlyAndZeroTimeoutTestsTellIt) {
  for (const EventCase& c : kEventCases) {
    SCOPED_TRACE(c.name);
    Owned event = NewEvent(c.initiallySet);
    ASSERT_NE(event, nullptr);
    Handle h = event.get();
    for (const char* step = c.steps; *step != '\0'; ++step) {
      switch (*step) {
        case 's':
          SetEvent(h);
          break;
        case 'r':
          ResetEvent(h);
          break;
        case 'w':
          EXPECT_EQ(WaitOne(h, Timeout::kInfinite), 0);
          break;
        case 'a':
          EXPECT_EQ(WaitAny(&h, 1), 0);
          break;
        case 'l':
          EXPECT_EQ(WaitAll(&h, 1), 0);
          break;
        default:
          FAIL() << "unknown step " << *step;
      }
    }
    // Testing never changes it either, however often.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(WaitOne(h, Timeout::kZero), c.setAfter ? 0 : kWaitTimeout);
    }
  }
}

TEST_F(EventTest, NullHandleIsIgnoredBySetAndResetAndFailsEveryWait) {
  SetEvent(nullptr);
  ResetEvent(nullptr);
  CloseHandle(nullptr);
  Handle none = nullptr;
  EXPECT_EQ(WaitOne(none, Timeout::kZero), kWaitFailed);
  EXPECT_EQ(WaitOne(none, Timeout::kInfinite), kWaitFailed);
  EXPECT_EQ(WaitAll(&none, 1), kWaitFailed);
  EXPECT_EQ(WaitAny(&none, 1), kWaitFailed);
}

// One SetEvent releases every thread blocked on the event, whatever kind of
// wait it is in, and the event stays set for all of them and for later ones.
TEST_F(EventTest, SetReleasesEveryBlockedWaiterAndStaysSet) {
  Owned gate = NewEvent(false);
  Owned other = NewEvent(false);
  Handle g = gate.get();
  Handle o = other.get();
  WaitWatch watch({g});
  std::vector<std::future<int>> waiters;
  waiters.push_back(OnOtherThread([g] { return WaitOne(g, Timeout::kInfinite); }));
  waiters.push_back(OnOtherThread([g] { return WaitOne(g, Timeout::kInfinite); }));
  waiters.push_back(OnOtherThread([g, o] {
    const Handle set[] = {o, g};
    return WaitAny(set, 2);
  }));
  waiters.push_back(OnOtherThread([g] { return WaitAll(&g, 1); }));
  watch.AwaitEntered(static_cast<int>(waiters.size()));
  EXPECT_TRUE(StaysBlocked(waiters[0]));
  for (auto& waiter : waiters) {
    EXPECT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }

  SetEvent(g);
  const int expected[] = {0, 0, 1, 0};
  for (std::size_t i = 0; i < waiters.size(); ++i) EXPECT_EQ(waiters[i].get(), expected[i]) << i;
  EXPECT_TRUE(IsSet(g));
  EXPECT_EQ(WaitOne(g, Timeout::kInfinite), 0);
  EXPECT_FALSE(IsSet(o));
}

// A waiter blocked on an event that is reset again stays blocked; the next
// set releases it.
TEST_F(EventTest, ResetKeepsBlockedWaitersBlockedUntilTheNextSet) {
  Owned event = NewEvent(false);
  Handle e = event.get();
  WaitWatch watch({e});
  auto waiter = OnOtherThread([e] { return WaitOne(e, Timeout::kInfinite); });
  watch.AwaitEntered(1);
  ResetEvent(e);
  EXPECT_TRUE(StaysBlocked(waiter));
  SetEvent(e);
  EXPECT_EQ(waiter.get(), 0);
}

// --- Mutexes -----------------------------------------------------------------

class MutexTest : public KernelTest {};

// Threads take the mutex by each of the ways that take one and check that
// nobody else is inside while they are; the plain counter also lets the
// thread sanitizer see any overlap.
TEST_F(MutexTest, OneOwnerAtATime) {
  Owned mutex = NewMutex();
  Owned always = NewEvent(true);
  Handle m = mutex.get();
  Handle pair[] = {m, always.get()};
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  std::atomic<int> failedWaits{0};
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int taken = t % 2 == 0 ? WaitOne(m, Timeout::kInfinite) : WaitAll(pair, 2);
        if (taken != 0) {
          ++failedWaits;
          continue;
        }
        if (inside.exchange(true)) ++overlaps;
        ++counter;
        inside = false;
        ReleaseMutex(m);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failedWaits, 0);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(counter, kThreads * kRounds);
  EXPECT_TRUE(FreeForOthers(m));
}

TEST_F(MutexTest, ZeroTimeoutTakesOnlyAFreeMutexAndOnlyTheOwnerReleasesIt) {
  Owned mutex = NewMutex();
  Handle m = mutex.get();
  EXPECT_TRUE(FreeForOthers(m));  // not owned when created
  ASSERT_EQ(WaitOne(m, Timeout::kZero), 0);
  EXPECT_FALSE(FreeForOthers(m));
  // A release by a thread that does not own it changes nothing.
  OnOtherThread([m] { ReleaseMutex(m); }).get();
  EXPECT_FALSE(FreeForOthers(m));
  ReleaseMutex(m);
  EXPECT_TRUE(FreeForOthers(m));
  ReleaseMutex(m);  // releasing a free mutex changes nothing either
  EXPECT_TRUE(FreeForOthers(m));
}

TEST_F(MutexTest, BlockedTakerGetsTheMutexWhenTheOwnerReleasesIt) {
  Owned mutex = NewMutex();
  Owned took = NewEvent(false);
  Owned letGo = NewEvent(false);
  Handle m = mutex.get();
  WaitWatch watch({m});
  ASSERT_EQ(WaitOne(m, Timeout::kInfinite), 0);
  auto taker = OnOtherThread([&] {
    const int result = WaitOne(m, Timeout::kInfinite);
    SetEvent(took.get());
    WaitOne(letGo.get(), Timeout::kInfinite);
    if (result == 0) ReleaseMutex(m);
    return result;
  });
  watch.AwaitEntered(2);  // our own take, then the taker's
  EXPECT_TRUE(StaysBlocked(taker));
  ReleaseMutex(m);
  EXPECT_EQ(WaitOne(took.get(), Timeout::kInfinite), 0);
  EXPECT_FALSE(FreeForOthers(m));  // the taker owns it now
  SetEvent(letGo.get());
  EXPECT_EQ(taker.get(), 0);
  EXPECT_TRUE(FreeForOthers(m));
}

// --- Waits on several objects ----------------------------------------------------

class WaitAllTest : public KernelTest {};

// While it waits for the event, the wait-all holds nothing: another thread
// takes the mutex freely. Once the event is set it still waits while the
// mutex is owned, and takes the mutex the moment both are signalled.
TEST_F(WaitAllTest, NeverHoldsTheMutexWhileWaitingAndTakesItTogetherWithTheEvent) {
  Owned mutex = NewMutex();
  Owned event = NewEvent(false);
  Owned took = NewEvent(false);
  Owned letGo = NewEvent(false);
  Handle m = mutex.get();
  Handle e = event.get();
  WaitWatch watch({e});
  auto waiter = OnOtherThread([&] {
    const Handle set[] = {m, e};
    const int result = WaitAll(set, 2);
    SetEvent(took.get());
    WaitOne(letGo.get(), Timeout::kInfinite);
    if (result == 0) ReleaseMutex(m);
    return result;
  });
  watch.AwaitEntered(1);
  EXPECT_TRUE(StaysBlocked(waiter));
  EXPECT_TRUE(FreeForOthers(m));

  ASSERT_EQ(WaitOne(m, Timeout::kZero), 0);
  SetEvent(e);
  EXPECT_TRUE(StaysBlocked(waiter));  // the event alone is not enough
  ReleaseMutex(m);
  EXPECT_EQ(WaitOne(took.get(), Timeout::kInfinite), 0);
  EXPECT_FALSE(FreeForOthers(m));
  EXPECT_TRUE(IsSet(e));  // the wait took the mutex and left the event
  SetEvent(letGo.get());
  EXPECT_EQ(waiter.get(), 0);
  EXPECT_TRUE(FreeForOthers(m));
}

// A one-slot exchange built like the block queue: takers wait for {mutex,
// notFull} or {mutex, notEmpty} and, owning the mutex, must always find the
// state that the event promised. Two producers and two consumers contend for
// every transition, and a kernel hook yields at each signal to shuffle them.
// A wait that tested the event and took the mutex in two steps would let a
// second producer in on a full slot.
TEST_F(WaitAllTest, ContendingTakersAlwaysFindTheConditionTheyWaitedFor) {
  constexpr int kProducers = 2;
  constexpr std::size_t kConsumers = 2;
  constexpr int kItems = 1500;  // per producer
  constexpr int kStop = -1;
  Owned mutex = NewMutex();
  Owned notFull = NewEvent(true);
  Owned notEmpty = NewEvent(false);
  const Handle putSet[] = {mutex.get(), notFull.get()};
  const Handle getSet[] = {mutex.get(), notEmpty.get()};
  struct Item {
    int producer;
    int sequence;
  };
  bool full = false;
  Item slot{};
  std::atomic<int> violations{0};
  std::atomic<int> failedWaits{0};

  auto put = [&](Item item) {
    if (WaitAll(putSet, 2) != 0) {
      ++failedWaits;
      return;
    }
    if (full) ++violations;
    slot = item;
    full = true;
    ResetEvent(notFull.get());
    SetEvent(notEmpty.get());
    ReleaseMutex(mutex.get());
  };
  auto get = [&](Item& item) {
    if (WaitAll(getSet, 2) != 0) {
      ++failedWaits;
      item = {kStop, 0};
      return;
    }
    if (!full) ++violations;
    item = slot;
    full = false;
    ResetEvent(notEmpty.get());
    SetEvent(notFull.get());
    ReleaseMutex(mutex.get());
  };

  SetKernelHook(
      [](KernelOp op, const Handle*, std::size_t, void*) {
        if (op == KernelOp::kSetEvent || op == KernelOp::kReleaseMutex) std::this_thread::yield();
      },
      nullptr);
  std::array<std::vector<Item>, kConsumers> received;
  std::vector<std::thread> consumers;
  for (std::size_t c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      for (;;) {
        Item item{};
        get(item);
        if (item.producer == kStop) break;
        received[c].push_back(item);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) put({p, i});
    });
  }
  for (auto& producer : producers) producer.join();
  for (std::size_t c = 0; c < kConsumers; ++c) put({kStop, 0});
  for (auto& consumer : consumers) consumer.join();
  SetKernelHook(nullptr, nullptr);

  EXPECT_EQ(failedWaits, 0);
  EXPECT_EQ(violations, 0);
  // Every item arrived exactly once, and each consumer saw each producer's
  // items in the order they were made.
  std::array<std::vector<int>, kProducers> seen;
  for (const auto& items : received) {
    std::array<int, kProducers> last{};
    last.fill(-1);
    for (const Item& item : items) {
      ASSERT_GE(item.producer, 0);
      ASSERT_LT(item.producer, kProducers);
      EXPECT_GT(item.sequence, last[static_cast<std::size_t>(item.producer)]);
      last[static_cast<std::size_t>(item.producer)] = item.sequence;
      seen[static_cast<std::size_t>(item.producer)].push_back(item.sequence);
    }
  }
  for (auto& sequences : seen) {
    std::sort(sequences.begin(), sequences.end());
    ASSERT_EQ(sequences.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(sequences[static_cast<std::size_t>(i)], i);
  }
}

// The main sequence joins its three workers with one wait-all over their
// thread handles.
TEST_F(WaitAllTest, OverThreadHandlesReturnsOnceEveryThreadHasEnded) {
  constexpr std::size_t kThreads = 3;
  std::array<Owned, kThreads> go;
  for (auto& event : go) event = NewEvent(false);
  std::vector<std::unique_ptr<KernelThread>> threads;
  for (std::size_t i = 0; i < kThreads; ++i) {
    Handle mine = go[i].get();
    threads.push_back(
        std::make_unique<KernelThread>([mine] { WaitOne(mine, Timeout::kInfinite); }));
    ASSERT_NE(threads.back()->Get(), nullptr);
  }
  const Handle handles[] = {threads[0]->Get(), threads[1]->Get(), threads[2]->Get()};
  WaitWatch watch({handles[0]});
  for (auto& thread : threads) thread->Resume();
  auto join = OnOtherThread([&handles] { return WaitAll(handles, kThreads); });
  watch.AwaitEntered(1);
  // Let them end in an order other than the handles'.
  for (std::size_t i : {2U, 0U}) {
    SetEvent(go[i].get());
    EXPECT_EQ(WaitOne(handles[i], Timeout::kInfinite), 0);
    EXPECT_TRUE(StaysBlocked(join));
  }
  SetEvent(go[1].get());
  EXPECT_EQ(join.get(), 0);
  for (Handle thread : handles) EXPECT_FALSE(IsThreadActive(thread));
}

class WaitAnyTest : public KernelTest {};

// The objects of one wait-any, given by letter: 's' a set event, 'c' a clear
// event, 'f' a free mutex, 'o' a mutex the caller owns, 'e' an ended thread.
struct AnyCase {
  const char* objects;
  int lowestSignalled;
};

const AnyCase kAnyCases[] = {
    {"scc", 0}, {"csc", 1}, {"ccs", 2}, {"ssc", 0},  {"css", 1},  {"scs", 0},
    {"sss", 0}, {"cfs", 1}, {"ofs", 1}, {"oces", 2}, {"ccce", 3}, {"fs", 0},
};

TEST_F(WaitAnyTest, ReportsTheLowestSignalledIndexAndChangesNone) {
  KernelThread ended([] {});
  ASSERT_NE(ended.Get(), nullptr);
  ended.Resume();
  ASSERT_EQ(WaitOne(ended.Get(), Timeout::kInfinite), 0);
  for (const AnyCase& c : kAnyCases) {
    SCOPED_TRACE(c.objects);
    const std::string kinds = c.objects;
    std::vector<Owned> owned;
    std::vector<Handle> objects;
    for (char kind : kinds) {
      if (kind == 'e') {
        objects.push_back(ended.Get());
        continue;
      }
      owned.push_back(kind == 's' || kind == 'c' ? NewEvent(kind == 's') : NewMutex());
      objects.push_back(owned.back().get());
      if (kind == 'o') {
        ASSERT_EQ(WaitOne(objects.back(), Timeout::kZero), 0);
      }
    }
    for (int repeat = 0; repeat < 2; ++repeat) {
      EXPECT_EQ(WaitAny(objects.data(), objects.size()), c.lowestSignalled);
    }
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      switch (kinds[i]) {
        case 's':
        case 'c':
          EXPECT_EQ(IsSet(objects[i]), kinds[i] == 's') << i;
          break;
        case 'f':
          EXPECT_TRUE(FreeForOthers(objects[i])) << i;
          break;
        case 'o':
          EXPECT_FALSE(FreeForOthers(objects[i])) << i;
          ReleaseMutex(objects[i]);
          break;
        default:
          break;
      }
    }
  }
}

// A device worker waits for {stop signal, quit event, device event} at once;
// each kind of object ends the wait when it becomes signalled, and the wait
// then reports that object.
TEST_F(WaitAnyTest, BlocksUntilAnObjectBecomesSignalled) {
  enum class Signal { kReleaseMutex, kEndThread, kSetEvent };
  const struct {
    const char* name;
    Signal signal;
    int index;
  } cases[] = {
      {"mutex released by its owner", Signal::kReleaseMutex, 0},
      {"thread ends", Signal::kEndThread, 1},
      {"event set", Signal::kSetEvent, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owned mutex = NewMutex();
    Owned event = NewEvent(false);
    Owned finish = NewEvent(false);
    Handle m = mutex.get();
    Handle f = finish.get();
    KernelThread thread([f] { WaitOne(f, Timeout::kInfinite); });
    ASSERT_NE(thread.Get(), nullptr);
    thread.Resume();
    ASSERT_EQ(WaitOne(m, Timeout::kZero), 0);
    const Handle objects[] = {m, thread.Get(), event.get()};
    WaitWatch watch({event.get()});
    auto waiter = OnOtherThread([&objects] { return WaitAny(objects, 3); });
    watch.AwaitEntered(1);
    EXPECT_TRUE(StaysBlocked(waiter));
    switch (c.signal) {
      case Signal::kReleaseMutex:
        ReleaseMutex(m);
        break;
      case Signal::kEndThread:
        SetEvent(f);
        break;
      case Signal::kSetEvent:
        SetEvent(event.get());
        break;
    }
    EXPECT_EQ(waiter.get(), c.index);
    if (c.signal == Signal::kReleaseMutex) {
      EXPECT_TRUE(FreeForOthers(m));  // not taken
    }
    ReleaseMutex(m);
    SetEvent(f);
  }
}

// --- Wait arguments that could never be satisfied --------------------------------

class WaitArgumentTest : public KernelTest {};

// Each of these fails at once instead of hanging, and a failed wait-all takes
// none of the mutexes it names.
TEST_F(WaitArgumentTest, WaitsThatCouldNeverReturnFailAtOnceAndTakeNothing) {
  Owned ownedMutex = NewMutex();
  Owned freeMutex = NewMutex();
  Owned setEvent = NewEvent(true);
  Handle mine = ownedMutex.get();
  Handle f = freeMutex.get();
  Handle s = setEvent.get();
  ASSERT_EQ(WaitOne(mine, Timeout::kZero), 0);
  std::array<Handle, 65> many;
  many.fill(s);

  const struct {
    const char* name;
    std::function<int()> wait;
  } cases[] = {
      {"WaitOne on a mutex the caller owns", [&] { return WaitOne(mine, Timeout::kInfinite); }},
      {"zero-timeout test of a mutex the caller owns",
       [&] { return WaitOne(mine, Timeout::kZero); }},
      {"WaitAll with a mutex the caller owns",
       [&] {
         const Handle set[] = {f, mine, s};
         return WaitAll(set, 3);
       }},
      {"WaitAll naming a mutex twice",
       [&] {
         const Handle set[] = {f, s, f};
         return WaitAll(set, 3);
       }},
      {"WaitAll with a null handle",
       [&] {
         const Handle set[] = {f, s, nullptr};
         return WaitAll(set, 3);
       }},
      {"WaitAll with no objects", [&] { return WaitAll(many.data(), 0); }},
      {"WaitAll with a null array", [&] { return WaitAll(nullptr, 2); }},
      {"WaitAny with a null handle",
       [&] {
         const Handle set[] = {s, nullptr};
         return WaitAny(set, 2);
       }},
      {"WaitAny with no objects", [&] { return WaitAny(many.data(), 0); }},
      {"WaitAny with a null array", [&] { return WaitAny(nullptr, 1); }},
      {"WaitAny over more than 64 objects", [&] { return WaitAny(many.data(), many.size()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.wait(), kWaitFailed);
    EXPECT_TRUE(FreeForOthers(f));
    EXPECT_FALSE(FreeForOthers(mine));
    EXPECT_TRUE(IsSet(s));
  }
  // The limit itself is allowed.
  EXPECT_EQ(WaitAny(many.data(), 64), 0);
  ReleaseMutex(mine);
}

}  // namespace
}  // namespace livefir::platform
