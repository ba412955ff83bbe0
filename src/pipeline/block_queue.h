// A bounded first-in, first-out queue of fixed-size blocks between two
// threads. It stores copies: Put copies a block in, Get copies one out, so no
// buffer is ever shared between threads.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

namespace livefir::pipeline {

// Any thread may call any operation; one mutex serialises them and is held
// only for the index updates, the event changes and one copy. In the program
// each queue has one producing and one consuming thread.
//
// Put blocks while the queue is full and Get while it is empty, without limit;
// neither watches the stop signal or a quit event. What frees a waiter is the
// other side: one more Get or Put, or Abandon when that side has left for
// good.
class BlockQueue {
 public:
  // elemSize bytes per block, slotCount (at least 1) blocks of capacity. All
  // memory is allocated here; no operation allocates afterwards. Main thread.
  // When any of it, the mutex or an event cannot be had, the queue is not
  // usable (see Usable).
  BlockQueue(std::uint32_t elemSize, std::uint32_t slotCount);
  // Only when no thread is inside an operation. Stored blocks are discarded.
  virtual ~BlockQueue();
  BlockQueue(const BlockQueue&) = delete;
  BlockQueue& operator=(const BlockQueue&) = delete;

  // Copies elemSize bytes from element into the queue, waiting while it is
  // full. Returns false, having copied nothing, when the queue is full and
  // abandoned, or when the calling thread is being ended.
  bool Put(const void* element);
  // Copies the oldest block into element (elemSize bytes), waiting while the
  // queue is empty. Returns false, having copied nothing, when the queue is
  // empty and abandoned, or when the calling thread is being ended.
  bool Get(void* element);

  // Snapshots of the fill state, out of date as soon as they return. Both
  // read false once the queue is abandoned (no peer can be waiting then, so
  // there is no one to release) and when the calling thread is being ended.
  bool IsFull();
  bool IsEmpty();

  // False when construction could not get all the queue needs; the owner
  // treats that as the failure it is. Every operation of such a queue fails
  // at once, touching nothing: Put and Get return false, IsFull and IsEmpty
  // false. Any thread.
  bool Usable() const { return usable; }

  // Called by a producer or consumer that leaves for good, after its last
  // Put or Get: from now on no Put or Get waits. Those that would have waited
  // return false at once (including any waiting now); the others still move
  // their block. Idempotent.
  void Abandon();

 private:
  void** slots;
  platform::Handle mutex;
  platform::Handle notFull;   // set while fewer than slotCount blocks are stored (or abandoned)
  platform::Handle notEmpty;  // set while at least one block is stored (or abandoned)
  std::uint32_t elemSize;
  std::uint32_t slotCount;
  std::uint32_t writeIndex = 0;
  std::uint32_t readIndex = 0;
  // Once abandoned both events stay set, so the events no longer tell a full
  // queue from an empty one; the count does.
  std::uint32_t stored = 0;
  bool abandoned = false;
  bool usable = false;
};

}  // namespace livefir::pipeline
