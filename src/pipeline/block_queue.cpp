/*
 * Implements a ring of preallocated slots guarded by one mutex, with two events that mirror the
 * fill count. Put and Get wait for the mutex and their event together, copy one block, advance
 * their own index and change an event only when the count reaches or leaves empty or full. Abandon
 * leaves both events set, after which the count alone decides whether a call fails.
 */
#include "pipeline/block_queue.h"

#include <cstring>

namespace livefir::pipeline {

using platform::AllocZeroed;
using platform::CloseHandle;
using platform::CreateEvent;
using platform::CreateMutex;
using platform::FreeZeroed;
using platform::Handle;
using platform::kWaitTimeout;
using platform::ReleaseMutex;
using platform::ResetEvent;
using platform::SetEvent;
using platform::Timeout;
using platform::WaitAll;
using platform::WaitOne;

BlockQueue::BlockQueue(std::uint32_t elemSize, std::uint32_t slotCount)
    : elemSize(elemSize), slotCount(slotCount) {
  slots = static_cast<void**>(AllocZeroed(sizeof(void*) * slotCount));
  // Rejecting zero slots here also keeps the index modulo from dividing by zero.
  usable = slots != nullptr && slotCount > 0;
  // The slot array is zero-filled: a slot that is not allocated stays null,
  // which the destructor skips.
  for (std::uint32_t i = 0; usable && i < slotCount; ++i) {
    slots[i] = AllocZeroed(elemSize);
    usable = slots[i] != nullptr;
  }
  mutex = CreateMutex();
  notFull = CreateEvent(true);
  notEmpty = CreateEvent(false);
  usable = usable && mutex != nullptr && notFull != nullptr && notEmpty != nullptr;
}

BlockQueue::~BlockQueue() {
  for (std::uint32_t i = 0; slots != nullptr && i < slotCount; ++i) FreeZeroed(slots[i]);
  FreeZeroed(static_cast<void*>(slots));
  CloseHandle(mutex);
  CloseHandle(notFull);
  CloseHandle(notEmpty);
}

bool BlockQueue::Put(const void* element) {
  if (!usable) return false;
  const Handle waitFor[] = {mutex, notFull};
  // Waiting for both at once means the mutex is not held while waiting for room; otherwise no Get
  // could enter to free a slot.
  if (WaitAll(waitFor, 2) != 0) return false;
  if (stored == slotCount) {  // only an abandoned queue lets a Put in when full
    ReleaseMutex(mutex);
    return false;
  }
  // Signalling before the copy is safe: no waiter can act before we release
  // the mutex.
  if (stored == 0) SetEvent(notEmpty);
  std::memcpy(slots[writeIndex], element, elemSize);
  // With 3 slots the index runs 0, 1, 2 and back to 0.
  writeIndex = (writeIndex + 1) % slotCount;
  ++stored;
  // After Abandon the event must stay set, or a later Put on the full queue would wait instead of
  // returning false.
  if (stored == slotCount && !abandoned) ResetEvent(notFull);
  ReleaseMutex(mutex);
  return true;
}

bool BlockQueue::Get(void* element) {
  if (!usable) return false;
  const Handle waitFor[] = {mutex, notEmpty};
  if (WaitAll(waitFor, 2) != 0) return false;
  if (stored == 0) {  // only an abandoned queue lets a Get in when empty
    ReleaseMutex(mutex);
    return false;
  }
  // Tested before the decrement: with 3 slots, only the Get that takes the count from 3 to 2
  // signals.
  if (stored == slotCount) SetEvent(notFull);
  std::memcpy(element, slots[readIndex], elemSize);
  readIndex = (readIndex + 1) % slotCount;
  --stored;
  if (stored == 0 && !abandoned) ResetEvent(notEmpty);
  ReleaseMutex(mutex);
  return true;
}

bool BlockQueue::IsFull() {
  if (!usable) return false;
  if (WaitOne(mutex, Timeout::kInfinite) != 0) return false;
  // The zero timeout polls the event without blocking while the mutex is held; a timeout means it
  // is unset, so the queue is full.
  const bool full = WaitOne(notFull, Timeout::kZero) == kWaitTimeout;
  ReleaseMutex(mutex);
  return full;
}

bool BlockQueue::IsEmpty() {
  if (!usable) return false;
  if (WaitOne(mutex, Timeout::kInfinite) != 0) return false;
  const bool empty = WaitOne(notEmpty, Timeout::kZero) == kWaitTimeout;
  ReleaseMutex(mutex);
  return empty;
}

void BlockQueue::Abandon() {
  if (!usable) return;
  if (WaitOne(mutex, Timeout::kInfinite) != 0) return;
  // Set under the mutex, so no Put or Get can miss the flag and reset an event afterwards.
  abandoned = true;
  SetEvent(notFull);
  SetEvent(notEmpty);
  ReleaseMutex(mutex);
}

}  // namespace livefir::pipeline
