/*
 * Checks a blocking queue that passes fixed-size byte blocks between threads through a limited
 * number of slots. The single-threaded cases come first: failed construction, fill state, order
 * and copying. Later cases start a second thread that waits in Put or Get, show that it stays
 * there, then free it with the opposite call, with Abandon or by ending the thread. In the
 * std::async cases the future is declared after the queue and blocks it uses, so it is destroyed
 * first, and its destructor waits for the call to finish.
 */
#include "pipeline/block_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "support/process_state.h"

namespace livefir::pipeline {

using platform::CloseHandle;
using platform::CreateEvent;
using platform::CreateSuspendedThread;
using platform::EndThread;
using platform::Handle;
using platform::IsThreadActive;
using platform::ResumeThread;
using platform::SetEvent;
using platform::Timeout;
using platform::WaitOne;
namespace {

using Block = std::array<std::uint8_t, 16>;

Block Filled(std::uint8_t value) {
  Block block;
  block.fill(value);
  return block;
}

class BlockQueueTest : public test::CleanProcessTest {
 protected:
  // True if the future is still not ready after the short bounded wait.
  template <typename T>
  static bool StaysBlocked(std::future<T>& future) {
    // A call that has returned makes the future ready and ends the wait early. The tasks must be
    // started with std::launch::async: a deferred one would report deferred instead of timeout,
    // and this would return false.
    return future.wait_for(std::chrono::milliseconds(test::kStaysBlockedMillis)) ==
           std::future_status::timeout;
  }
};

// Fails the failAt-th creation (1-based) made while installed.
struct CreationPlan {
  int failAt = 0;  // 0: none
  int made = 0;
};

// The count rises before the comparison, so the first creation is number 1. With failAt 2, the
// calls return false, true, false; with failAt 0, no call matches.
bool FailNth(platform::Resource, std::size_t, void* context) {
  auto* plan = static_cast<CreationPlan*>(context);
  return ++plan->made == plan->failAt;
}

// A queue that could not get its slot array, a slot, its mutex or an event
// says so, and every operation fails at once without touching what is
// missing; destroying it releases what it did get.
TEST_F(BlockQueueTest, QueueMissingAnyOfItsPartsIsNotUsableAndFailsEveryOperation) {
  // With three slots: the array, three slots, the mutex and two events.
  constexpr int kParts = 1 + 3 + 3;
  // Pass 0 is the control, in which every creation succeeds; passes 1 to 7 each make a different
  // creation fail.
  for (int failAt = 0; failAt <= kParts; ++failAt) {
    SCOPED_TRACE(failAt);
    CreationPlan plan{failAt};
    platform::SetResourceFault(&FailNth, &plan);
    BlockQueue queue(sizeof(Block), 3);
    // The hook is removed straight after construction, so that only the queue's own creations are
    // counted and no pointer to plan remains once this pass ends.
    platform::SetResourceFault(nullptr, nullptr);
    const bool usable = failAt == 0;
    EXPECT_EQ(queue.Usable(), usable);
    Block block = Filled(7);
    EXPECT_EQ(queue.Put(block.data()), usable);
    // Both are false in every pass: a usable queue holds one block in three slots, and an unusable
    // one reports neither state.
    EXPECT_FALSE(queue.IsFull());
    EXPECT_FALSE(queue.IsEmpty());
    EXPECT_EQ(queue.Get(block.data()), usable);
    queue.Abandon();
  }
}

TEST_F(BlockQueueTest, FillStateFollowsPutsAndGetsForEveryCapacity) {
  for (std::uint32_t slots : {1U, 2U, 3U, 7U}) {
    SCOPED_TRACE(slots);
    BlockQueue queue(sizeof(Block), slots);
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_FALSE(queue.IsFull());
    Block block = Filled(1);
    for (std::uint32_t i = 0; i < slots; ++i) {
      ASSERT_TRUE(queue.Put(block.data()));
      EXPECT_FALSE(queue.IsEmpty());
      EXPECT_EQ(queue.IsFull(), i + 1 == slots);  // every slot can be in use at once
    }
    for (std::uint32_t i = 0; i < slots; ++i) {
      ASSERT_TRUE(queue.Get(block.data()));
      EXPECT_FALSE(queue.IsFull());
      EXPECT_EQ(queue.IsEmpty(), i + 1 == slots);
    }
  }
}

TEST_F(BlockQueueTest, KeepsOrderAcrossManyWrapArounds) {
  BlockQueue queue(sizeof(Block), 3);
  // The 200 rounds put 399 blocks, more than a byte can number. Both counters wrap from 255 to 0
  // alike, so the comparison still holds.
  std::uint8_t next = 0;
  std::uint8_t expected = 0;
  // Uneven fill levels make the indices wrap at every possible offset.
  for (int round = 0; round < 200; ++round) {
    const int puts = 1 + round % 3;
    // The IsFull check keeps this single thread from waiting in Put, where nobody could free it;
    // the IsEmpty check below does the same for Get.
    for (int i = 0; i < puts && !queue.IsFull(); ++i) {
      const Block block = Filled(next++);
      ASSERT_TRUE(queue.Put(block.data()));
    }
    const int gets = 1 + (round * 7) % 3;
    for (int i = 0; i < gets && !queue.IsEmpty(); ++i) {
      Block block{};
      ASSERT_TRUE(queue.Get(block.data()));
      ASSERT_EQ(block, Filled(expected++)) << "round " << round;
    }
  }
}

TEST_F(BlockQueueTest, StoresCopiesNotTheCallersBuffers) {
  BlockQueue queue(sizeof(Block), 2);
  Block source = Filled(7);
  ASSERT_TRUE(queue.Put(source.data()));
  // Had the queue kept only the pointer, Get would now deliver 9s instead of 7s.
  source.fill(9);
  Block out = Filled(0);
  ASSERT_TRUE(queue.Get(out.data()));
  EXPECT_EQ(out, Filled(7));
  out.fill(3);  // changing what Get returned cannot reach the queue either
  ASSERT_TRUE(queue.Put(source.data()));
  ASSERT_TRUE(queue.Get(out.data()));
  EXPECT_EQ(out, Filled(9));
}

TEST_F(BlockQueueTest, PutOnFullQueueWaitsForAGetAndThenStores) {
  BlockQueue queue(sizeof(Block), 1);
  const Block first = Filled(1);
  const Block second = Filled(2);
  ASSERT_TRUE(queue.Put(first.data()));
  auto put = std::async(std::launch::async, [&] { return queue.Put(second.data()); });
  EXPECT_TRUE(StaysBlocked(put));
  Block out{};
  ASSERT_TRUE(queue.Get(out.data()));
  // The first block must come out intact, which shows that the waiting Put has not overwritten the
  // only slot.
  EXPECT_EQ(out, first);
  EXPECT_TRUE(put.get());
  ASSERT_TRUE(queue.Get(out.data()));
  EXPECT_EQ(out, second);
}

TEST_F(BlockQueueTest, GetOnEmptyQueueWaitsForAPutAndReturnsIt) {
  BlockQueue queue(sizeof(Block), 3);
  Block out{};
  auto get = std::async(std::launch::async, [&] { return queue.Get(out.data()); });
  EXPECT_TRUE(StaysBlocked(get));
  const Block block = Filled(5);
  ASSERT_TRUE(queue.Put(block.data()));
  // The other thread writes out, so it may be read only after get.get() has returned.
  EXPECT_TRUE(get.get());
  EXPECT_EQ(out, block);
  EXPECT_TRUE(queue.IsEmpty());
}

TEST_F(BlockQueueTest, StopSignalAndQuitEventsDoNotWakeAWaiter) {
  BlockQueue queue(sizeof(Block), 1);
  Handle quit = CreateEvent(false);
  Block out{};
  auto get = std::async(std::launch::async, [&] { return queue.Get(out.data()); });
  // The other thread may reach its wait before or after these two calls; it must stay blocked
  // either way.
  pipeline::stopSignal.Set();
  SetEvent(quit);
  EXPECT_TRUE(StaysBlocked(get));
  const Block block = Filled(4);
  ASSERT_TRUE(queue.Put(block.data()));
  EXPECT_TRUE(get.get());
  EXPECT_EQ(out, block);
  CloseHandle(quit);
}

TEST_F(BlockQueueTest, ManyBlocksBetweenTwoThreadsArriveInOrder) {
  BlockQueue queue(sizeof(std::uint32_t), 3);
  // Far more blocks than the three slots hold, so the producer has to run alongside the reading
  // loop.
  constexpr std::uint32_t kCount = 20000;
  std::thread producer([&] {
    for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_TRUE(queue.Put(&i));
  });
  for (std::uint32_t i = 0; i < kCount; ++i) {
    std::uint32_t value = 0;
    ASSERT_TRUE(queue.Get(&value));
    ASSERT_EQ(value, i);
  }
  producer.join();
  EXPECT_TRUE(queue.IsEmpty());
}

// A side that leaves for good abandons the queue: whoever would wait for it
// is released, and what can still move moves.
TEST_F(BlockQueueTest, AbandonReleasesWaitersAndStopsAllWaiting) {
  {
    SCOPED_TRACE("producer waiting on a full queue");
    BlockQueue queue(sizeof(Block), 1);
    const Block block = Filled(1);
    ASSERT_TRUE(queue.Put(block.data()));
    auto put = std::async(std::launch::async, [&] { return queue.Put(block.data()); });
    EXPECT_TRUE(StaysBlocked(put));
    // Abandon leaves the contents alone: the waiting Put returns false and its block is not
    // stored, so just one block comes out below.
    queue.Abandon();
    EXPECT_FALSE(put.get());
    EXPECT_FALSE(queue.Put(block.data()));  // still full: refused at once
    Block out{};
    EXPECT_TRUE(queue.Get(out.data()));  // the stored block still comes out
    EXPECT_EQ(out, block);
    EXPECT_FALSE(queue.Get(out.data()));  // empty now: refused at once
  }
  {
    SCOPED_TRACE("consumer waiting on an empty queue");
    BlockQueue queue(sizeof(Block), 2);
    Block out{};
    auto get = std::async(std::launch::async, [&] { return queue.Get(out.data()); });
    EXPECT_TRUE(StaysBlocked(get));
    queue.Abandon();
    EXPECT_FALSE(get.get());
    const Block block = Filled(6);
    EXPECT_TRUE(queue.Put(block.data()));  // room: stored
    EXPECT_TRUE(queue.Get(out.data()));
    EXPECT_EQ(out, block);
  }
  {
    SCOPED_TRACE("nobody left to release");
    BlockQueue queue(sizeof(Block), 1);
    queue.Abandon();
    queue.Abandon();
    // IsEmpty is false although nothing was ever stored, so after Abandon a false result does not
    // mean that a block is there.
    EXPECT_FALSE(queue.IsEmpty());
    EXPECT_FALSE(queue.IsFull());
  }
}

struct EndedWaiter {
  BlockQueue* queue;
  Block* block;
  bool put;
  Handle started;
  // Starts as true, so the false expected later can only come from Put or Get having returned
  // false.
  bool result = true;
};

void WaitInQueue(void* parameter) {
  auto* waiter = static_cast<EndedWaiter*>(parameter);
  // Signalled before the call, since a blocked thread could not do it; it tells that the thread is
  // running, not that it is already waiting.
  SetEvent(waiter->started);
  waiter->result = waiter->put ? waiter->queue->Put(waiter->block->data())
                               : waiter->queue->Get(waiter->block->data());
}

// Ending a thread blocked in the queue releases it without touching the
// queue: what was stored stays stored, in order.
TEST_F(BlockQueueTest, EndingAThreadBlockedInPutOrGetLeavesTheQueueUntouched) {
  for (bool put : {true, false}) {
    SCOPED_TRACE(put ? "Put" : "Get");
    BlockQueue queue(sizeof(Block), 2);
    const Block a = Filled(1);
    const Block b = Filled(2);
    // Put needs both slots taken in order to block, while Get needs the queue left empty.
    if (put) {
      ASSERT_TRUE(queue.Put(a.data()));
      ASSERT_TRUE(queue.Put(b.data()));
    }
    Block mine = Filled(9);
    EndedWaiter waiter{&queue, &mine, put, CreateEvent(false)};
    Handle thread = CreateSuspendedThread(&WaitInQueue, &waiter);
    ASSERT_NE(thread, nullptr);
    ResumeThread(thread);
    ASSERT_EQ(WaitOne(waiter.started, Timeout::kInfinite), 0);
    EndThread(thread);
    EXPECT_FALSE(IsThreadActive(thread));
    EXPECT_FALSE(waiter.result);
    // Nothing was copied into the block by Get; for Put, the checks below show that its 9s did not
    // enter the queue.
    EXPECT_EQ(mine, Filled(9));
    if (put) {
      EXPECT_TRUE(queue.IsFull());
      Block out{};
      ASSERT_TRUE(queue.Get(out.data()));
      EXPECT_EQ(out, a);
      ASSERT_TRUE(queue.Get(out.data()));
      EXPECT_EQ(out, b);
    } else {
      EXPECT_TRUE(queue.IsEmpty());
      ASSERT_TRUE(queue.Put(a.data()));
      Block out{};
      ASSERT_TRUE(queue.Get(out.data()));
      EXPECT_EQ(out, a);
    }
    // The thread uses waiter and its started event, so both must last until EndThread has
    // returned.
    CloseHandle(thread);
    CloseHandle(waiter.started);
  }
}

}  // namespace
}  // namespace livefir::pipeline
