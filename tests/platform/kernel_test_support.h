// Helpers shared by the kernel services tests: owned handles, threads of the
// kernel layer running a test's lambda, and ways to order the test's threads
// by events rather than by time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kernel.h"

namespace livefir::platform::kernel_test {

// The one pause a test may take: long enough to show that a thread stays
// blocked, never used to order threads.
inline constexpr std::chrono::milliseconds kStaysBlocked{50};

template <typename T>
bool StaysBlocked(std::future<T>& future) {
  return future.wait_for(kStaysBlocked) == std::future_status::timeout;
}

struct HandleCloser {
  void operator()(KernelObject* object) const { CloseHandle(object); }
};
using Owned = std::unique_ptr<KernelObject, HandleCloser>;

inline Owned NewEvent(bool initiallySet) { return Owned(CreateEvent(initiallySet)); }
inline Owned NewMutex() { return Owned(CreateMutex()); }

inline bool IsSet(Handle event) { return WaitOne(event, Timeout::kZero) == 0; }

// Runs `body` on a separate thread that is not the kernel layer's own, as the
// main thread and the audio driver threads are.
template <typename Body>
auto OnOtherThread(Body body) {
  return std::async(std::launch::async, std::move(body));
}

// Whether a thread other than the caller can take the mutex right now; gives
// it back at once if so.
inline bool FreeForOthers(Handle mutex) {
  return OnOtherThread([mutex] {
           const int result = WaitOne(mutex, Timeout::kZero);
           if (result == 0) ReleaseMutex(mutex);
           return result == 0;
         })
      .get();
}

// A thread of the kernel layer, created suspended, whose body is a lambda.
// Closing it on destruction ends it if it is still active and joins it.
class KernelThread {
 public:
  explicit KernelThread(std::function<void()> threadBody)
      : body(std::move(threadBody)), handle(CreateSuspendedThread(&Enter, this)) {}
  ~KernelThread() { CloseHandle(handle); }
  KernelThread(const KernelThread&) = delete;
  KernelThread& operator=(const KernelThread&) = delete;

  Handle Get() const { return handle; }
  void Resume() const { ResumeThread(handle); }

 private:
  static void Enter(void* self) { static_cast<KernelThread*>(self)->body(); }

  std::function<void()> body;
  Handle handle;
};

// A one-shot gate outside the kernel layer, so that ending a thread does not
// open it: it stands for work a thread does without waiting, like a copy.
class Gate {
 public:
  void Open() { opened.set_value(); }
  void Pass() const { passage.wait(); }

 private:
  std::promise<void> opened;
  std::shared_future<void> passage = opened.get_future().share();
};

// Counts the waits that name any of the watched objects, so that a test can
// tell when its threads have reached them: from then on such a thread is
// blocked, or about to block, in that wait. Installs the kernel hook for its
// lifetime; declare it before the threads it watches.
class WaitWatch {
 public:
  explicit WaitWatch(std::initializer_list<Handle> objects) : watched(objects) {
    SetKernelHook(&Hook, this);
  }
  ~WaitWatch() { SetKernelHook(nullptr, nullptr); }
  WaitWatch(const WaitWatch&) = delete;
  WaitWatch& operator=(const WaitWatch&) = delete;

  void AwaitEntered(int waits) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return entered >= waits; });
  }

 private:
  static void Hook(KernelOp op, const Handle* objects, std::size_t count, void* context) {
    if (op != KernelOp::kWaitOne && op != KernelOp::kWaitAll && op != KernelOp::kWaitAny) return;
    auto* self = static_cast<WaitWatch*>(context);
    for (std::size_t i = 0; objects != nullptr && i < count; ++i) {
      for (Handle object : self->watched) {
        if (objects[i] != object) continue;
        const std::lock_guard<std::mutex> hold(self->mutex);
        ++self->entered;
        self->changed.notify_all();
        return;
      }
    }
  }

  const std::vector<Handle> watched;
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
};

// Leaves the test seams as a fresh process has them.
class KernelTest : public testing::Test {
 protected:
  void TearDown() override {
    SetKernelHook(nullptr, nullptr);
    SetThreadCreationFault(nullptr, nullptr);
    SetResourceFault(nullptr, nullptr);
    SetThreadEndHook(nullptr, nullptr);
  }
};

}  // namespace livefir::platform::kernel_test
