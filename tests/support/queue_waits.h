// Counts the queue waits that worker threads begin, so that a test knows
// when a worker has gone into one (a block queue's Put and Get wait for its
// mutex and an event together, which nothing else in the program does).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "platform/kernel.h"

namespace livefir::test {

class QueueWaits {
 public:
  // Counts from now on, on every thread but the calling one (the test's):
  // installs the kernel hook. The test clears the hook before this object goes.
  void Install() {
    {
      const std::lock_guard lock(mutex_);
      testThread_ = std::this_thread::get_id();
      begun_ = 0;
    }
    platform::SetKernelHook(&Count, this);
  }

  // Blocks until other threads have begun `count` queue waits in all.
  void WaitFor(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return begun_ >= count; });
  }

 private:
  // The kernel hook: runs on the thread that begins the wait.
  static void Count(platform::KernelOp op, const platform::Handle*, std::size_t count,
                    void* context) {
    auto* self = static_cast<QueueWaits*>(context);
    if (op != platform::KernelOp::kWaitAll || count != 2) return;
    const std::lock_guard lock(self->mutex_);
    if (std::this_thread::get_id() == self->testThread_) return;
    ++self->begun_;
    self->changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int begun_ = 0;
  std::thread::id testThread_;
};

}  // namespace livefir::test
