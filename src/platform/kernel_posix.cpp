// Kernel services on POSIX, built on the C++ standard library's threads.
//
// One process-wide lock guards the state of every kernel object. The program
// has a handful of threads that make a few kernel calls every 200 ms, so a
// single lock costs nothing measurable, and it makes the hard guarantees
// plain: a wait-all that finds every object signalled takes its mutexes while
// still holding the lock under which it looked, so no other thread can come
// between the test and the take.
//
// Every thread that waits has its own condition variable (its Waiter). A
// blocking wait links one WaitNode per object, on its own stack, into that
// object's list of waiters, and every change of an object's state wakes the
// waiters on its list, which then test their whole condition again. Waits are
// therefore level-triggered: a waiter acts on the state it finds when it runs
// under the lock, which is all that the callers rely on (an event stays set
// until someone resets it).
//
// Ending a thread is cooperative: EndThread marks the thread, wakes whatever
// it waits on, and every blocking wait of a marked thread fails. Nothing is
// ever killed, so a thread asked to end in the middle of a copy under a
// mutex finishes the copy and releases the mutex.
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/kernel.h"

namespace livefir::platform {

namespace {

// As many objects as one wait may name, the same limit as on Win32, so that
// a wait set that works on one platform works on the other. It also bounds
// the wait nodes that a wait keeps on its stack.
constexpr std::size_t kMaxWaitObjects = 64;

constexpr int kNotYet = -1;  // what a wait condition answers while unsatisfied

// One per thread that ever waits; its condition variable is the only one the
// thread blocks on.
struct Waiter {
  std::condition_variable wake;
};

// Links one waiting thread into the waiter list of one object.
struct WaitNode {
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  Waiter* waiter = nullptr;
};

enum class Kind { kEvent, kMutex, kThread };

}  // namespace

struct KernelObject {
  explicit KernelObject(Kind objectKind) : kind(objectKind) {}
  virtual ~KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  const Kind kind;
  WaitNode* waiters = nullptr;  // threads blocked in a wait that names this object
};

namespace {

struct Event final : KernelObject {
  explicit Event(bool initiallySet) : KernelObject(Kind::kEvent), set(initiallySet) {}
  bool set;
};

struct Mutex final : KernelObject {
  Mutex() : KernelObject(Kind::kMutex) {}
  const Waiter* owner = nullptr;  // the owning thread's waiter; null while free
};

enum class ThreadState { kSuspended, kRunning, kEnded };

struct Thread final : KernelObject {
  Thread(ThreadEntry threadEntry, void* threadParameter)
      : KernelObject(Kind::kThread), entry(threadEntry), parameter(threadParameter) {}

  const ThreadEntry entry;
  void* const parameter;
  ThreadState state = ThreadState::kSuspended;
  bool endRequested = false;
  Waiter waiter;  // the thread's own waiter, so that EndThread can wake it
  std::thread system;
};

// Constant-initialised, so it is usable from static initialisers in other
// files (the stop signal creates its event before main).
std::mutex kernelLock;

// The Thread record of the calling thread; null on threads this layer did not
// create (main, test drivers, audio driver threads).
thread_local Thread* currentThread = nullptr;

Waiter* CurrentWaiter() {
  if (currentThread != nullptr) return &currentThread->waiter;
  thread_local Waiter ownWaiter;
  return &ownWaiter;
}

// Lock held.
bool CallerEnding() { return currentThread != nullptr && currentThread->endRequested; }

Event* AsEvent(Handle object) {
  return object != nullptr && object->kind == Kind::kEvent ? static_cast<Event*>(object) : nullptr;
}
Mutex* AsMutex(Handle object) {
  return object != nullptr && object->kind == Kind::kMutex ? static_cast<Mutex*>(object) : nullptr;
}
Thread* AsThread(Handle object) {
  return object != nullptr && object->kind == Kind::kThread ? static_cast<Thread*>(object)
                                                            : nullptr;
}

// Lock held. Wakes every thread waiting on the object; each tests its own
// condition again.
void WakeWaiters(KernelObject* object) {
  for (WaitNode* node = object->waiters; node != nullptr; node = node->next) {
    node->waiter->wake.notify_one();
  }
}

void Link(KernelObject* object, WaitNode* node, Waiter* waiter) {
  node->waiter = waiter;
  node->prev = nullptr;
  node->next = object->waiters;
  if (object->waiters != nullptr) object->waiters->prev = node;
  object->waiters = node;
}

void Unlink(KernelObject* object, WaitNode* node) {
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    object->waiters = node->next;
  }
  if (node->next != nullptr) node->next->prev = node->prev;
}

// Lock held. Whether the object lets a wait through: an event that is set, a
// mutex that no thread owns, a thread that has ended.
bool Signalled(const KernelObject* object) {
  switch (object->kind) {
    case Kind::kEvent:
      return static_cast<const Event*>(object)->set;
    case Kind::kMutex:
      return static_cast<const Mutex*>(object)->owner == nullptr;
    case Kind::kThread:
      return static_cast<const Thread*>(object)->state == ThreadState::kEnded;
  }
  return false;
}

// Lock held. Checks a wait's arguments. Beyond null handles, a WaitOne or
// WaitAll that could never return fails at once rather than hang: one that
// names a mutex the caller already owns (mutexes are not recursive) or the
// calling thread itself. A wait-all must name each object once, since it
// cannot take one mutex twice. WaitAny is only checked for null handles: such
// objects simply never count as signalled there.
bool ValidWait(const Handle* objects, std::size_t count, bool all) {
  if (objects == nullptr || count == 0 || count > kMaxWaitObjects) return false;
  const Waiter* self = CurrentWaiter();
  for (std::size_t i = 0; i < count; ++i) {
    const Handle object = objects[i];
    if (object == nullptr) return false;
    if (!all) continue;
    const Mutex* mutex = AsMutex(object);
    if (mutex != nullptr && mutex->owner == self) return false;
    if (object == currentThread) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (objects[j] == object) return false;
    }
  }
  return true;
}

// Lock held, through `lock`. Blocks until `ready` answers a result other than
// kNotYet and returns that result. `ready` runs under the lock and performs
// whatever the wait takes (mutexes) in the same step in which it finds the
// condition met. Where `endable`, the wait fails as soon as the calling
// thread is asked to end, also before it ever blocks.
// With a deadline, gives up there and returns kWaitTimeout.
using Clock = std::chrono::steady_clock;
template <typename Ready>
int BlockUntil(std::unique_lock<std::mutex>& lock, const Handle* objects, std::size_t count,
               bool endable, Ready ready, const Clock::time_point* deadline = nullptr) {
  auto attempt = [endable, &ready] { return endable && CallerEnding() ? kWaitFailed : ready(); };
  int result = attempt();
  if (result != kNotYet) return result;  // met at once: no need to register
  Waiter* self = CurrentWaiter();
  std::array<WaitNode, kMaxWaitObjects> nodes;
  for (std::size_t i = 0; i < count; ++i) Link(objects[i], &nodes[i], self);
  do {
    // Rechecked on every wake, spurious ones included.
    if (deadline == nullptr) {
      self->wake.wait(lock);
    } else if (self->wake.wait_until(lock, *deadline) == std::cv_status::timeout) {
      result = attempt();
      if (result == kNotYet) result = kWaitTimeout;
      break;
    }
    result = attempt();
  } while (result == kNotYet);
  for (std::size_t i = 0; i < count; ++i) Unlink(objects[i], &nodes[i]);
  return result;
}

Clock::time_point After(std::uint32_t milliseconds) {
  return Clock::now() + std::chrono::milliseconds(milliseconds);
}

// Test seams. The fast path, with nothing installed, is one relaxed load; the
// pair is copied under its own small lock so that a hook never sees another
// hook's context, and is called after that lock is released.
template <typename Function>
class Seam {
 public:
  void Install(Function function, void* context) {
    const std::lock_guard<std::mutex> hold(lock);
    installed.store(function != nullptr, std::memory_order_relaxed);
    current = function;
    currentContext = context;
  }

  // Returns false when nothing is installed.
  bool Get(Function& function, void*& context) {
    if (!installed.load(std::memory_order_relaxed)) return false;
    const std::lock_guard<std::mutex> hold(lock);
    function = current;
    context = currentContext;
    return function != nullptr;
  }

 private:
  std::atomic<bool> installed{false};
  std::mutex lock;
  Function current = nullptr;
  void* currentContext = nullptr;
};

Seam<KernelHook> kernelHook;
Seam<ThreadCreationFault> creationFault;
Seam<ResourceFault> resourceFault;
Seam<ThreadEndHook> endHook;

// Whether a test wants this creation to fail.
bool CreationFails(Resource resource, std::size_t bytes) {
  ResourceFault fault = nullptr;
  void* context = nullptr;
  return resourceFault.Get(fault, context) && fault(resource, bytes, context);
}

// Called before the kernel lock is taken: a hook may block, sleep or call
// back into this layer.
void Report(KernelOp op, const Handle* objects, std::size_t count) {
  KernelHook hook = nullptr;
  void* context = nullptr;
  if (kernelHook.Get(hook, context)) hook(op, objects, count, context);
}

// Called on the thread itself, without the kernel lock, once its entry has
// returned.
void ReportEnd(Thread* self) {
  ThreadEndHook hook = nullptr;
  void* context = nullptr;
  if (endHook.Get(hook, context)) hook(self, context);
}

// The body of every thread this layer creates. It exists from creation on but
// waits at its start gate until resumed; asked to end first, it never calls
// its entry. Once resumed it always calls it, even when an end request comes
// before it has passed the gate: its waits then fail at once.
void ThreadMain(Thread* self) {
  currentThread = self;
  std::unique_lock<std::mutex> lock(kernelLock);
  while (self->state == ThreadState::kSuspended && !self->endRequested)
    self->waiter.wake.wait(lock);
  if (self->state == ThreadState::kRunning) {
    lock.unlock();
    self->entry(self->parameter);
    ReportEnd(self);
    lock.lock();
  }
  self->state = ThreadState::kEnded;
  WakeWaiters(self);
}

}  // namespace

// --- Events ------------------------------------------------------------------

Handle CreateEvent(bool initiallySet) {
  if (CreationFails(Resource::kEvent, 0)) return nullptr;
  return new (std::nothrow) Event(initiallySet);
}

void SetEvent(Handle event) {
  Report(KernelOp::kSetEvent, &event, 1);
  const std::lock_guard<std::mutex> hold(kernelLock);
  Event* target = AsEvent(event);
  if (target == nullptr || target->set) return;
  target->set = true;
  WakeWaiters(target);
}

void ResetEvent(Handle event) {
  Report(KernelOp::kResetEvent, &event, 1);
  const std::lock_guard<std::mutex> hold(kernelLock);
  Event* target = AsEvent(event);
  if (target != nullptr) target->set = false;  // nobody waits for an event to clear
}

// --- Mutexes -----------------------------------------------------------------

Handle CreateMutex() {
  if (CreationFails(Resource::kMutex, 0)) return nullptr;
  return new (std::nothrow) Mutex();
}

void ReleaseMutex(Handle mutex) {
  Report(KernelOp::kReleaseMutex, &mutex, 1);
  const std::lock_guard<std::mutex> hold(kernelLock);
  Mutex* target = AsMutex(mutex);
  // Only the owner may release; anyone else's release changes nothing.
  if (target == nullptr || target->owner != CurrentWaiter()) return;
  target->owner = nullptr;
  WakeWaiters(target);
}

// --- Waits -------------------------------------------------------------------

namespace {

// Null deadline: without limit.
int WaitOneUntil(Handle object, const Clock::time_point* deadline) {
  Report(KernelOp::kWaitOne, &object, 1);
  std::unique_lock<std::mutex> lock(kernelLock);
  if (!ValidWait(&object, 1, /*all=*/true)) return kWaitFailed;
  const Waiter* self = CurrentWaiter();
  return BlockUntil(
      lock, &object, 1, /*endable=*/true,
      [object, self] {
        if (!Signalled(object)) return kNotYet;
        if (Mutex* mutex = AsMutex(object)) mutex->owner = self;
        return 0;
      },
      deadline);
}

int WaitAllUntil(const Handle* objects, std::size_t count, const Clock::time_point* deadline) {
  Report(KernelOp::kWaitAll, objects, count);
  std::unique_lock<std::mutex> lock(kernelLock);
  if (!ValidWait(objects, count, /*all=*/true)) return kWaitFailed;
  const Waiter* self = CurrentWaiter();
  return BlockUntil(
      lock, objects, count, /*endable=*/true,
      [objects, count, self] {
        for (std::size_t i = 0; i < count; ++i) {
          if (!Signalled(objects[i])) return kNotYet;
        }
        for (std::size_t i = 0; i < count; ++i) {
          if (Mutex* mutex = AsMutex(objects[i])) mutex->owner = self;
        }
        return 0;
      },
      deadline);
}

}  // namespace

int WaitOne(Handle object, Timeout timeout) {
  if (timeout == Timeout::kInfinite) return WaitOneUntil(object, nullptr);
  Report(KernelOp::kWaitOne, &object, 1);
  const std::lock_guard<std::mutex> hold(kernelLock);
  if (!ValidWait(&object, 1, /*all=*/true)) return kWaitFailed;
  if (!Signalled(object)) return kWaitTimeout;
  if (Mutex* mutex = AsMutex(object)) mutex->owner = CurrentWaiter();
  return 0;
}

int WaitOneFor(Handle object, std::uint32_t milliseconds) {
  const Clock::time_point deadline = After(milliseconds);
  return WaitOneUntil(object, &deadline);
}

int WaitAll(const Handle* objects, std::size_t count) {
  return WaitAllUntil(objects, count, nullptr);
}

int WaitAllFor(const Handle* objects, std::size_t count, std::uint32_t milliseconds) {
  const Clock::time_point deadline = After(milliseconds);
  return WaitAllUntil(objects, count, &deadline);
}

// A mutex counts as signalled while no thread owns it, and stays free.
int WaitAny(const Handle* objects, std::size_t count) {
  Report(KernelOp::kWaitAny, objects, count);
  std::unique_lock<std::mutex> lock(kernelLock);
  if (!ValidWait(objects, count, /*all=*/false)) return kWaitFailed;
  return BlockUntil(lock, objects, count, /*endable=*/true, [objects, count] {
    for (std::size_t i = 0; i < count; ++i) {
      if (Signalled(objects[i])) return static_cast<int>(i);
    }
    return kNotYet;
  });
}

// --- Threads -----------------------------------------------------------------

Handle CreateSuspendedThread(ThreadEntry entry, void* parameter) {
  ThreadCreationFault fault = nullptr;
  void* context = nullptr;
  if (creationFault.Get(fault, context) && fault(context)) return nullptr;
  if (entry == nullptr) return nullptr;
  auto* thread = new (std::nothrow) Thread(entry, parameter);
  if (thread == nullptr) return nullptr;
  // The rest of the program uses no exceptions; a thread the system refuses
  // is a null handle like any other creation failure.
  try {
    thread->system = std::thread(ThreadMain, thread);
  } catch (const std::system_error&) {
    delete thread;
    return nullptr;
  }
  return thread;
}

void ResumeThread(Handle thread) {
  const std::lock_guard<std::mutex> hold(kernelLock);
  Thread* target = AsThread(thread);
  if (target == nullptr || target->state != ThreadState::kSuspended || target->endRequested) return;
  target->state = ThreadState::kRunning;
  target->waiter.wake.notify_one();
}

bool IsThreadActive(Handle thread) {
  const std::lock_guard<std::mutex> hold(kernelLock);
  const Thread* target = AsThread(thread);
  return target != nullptr && target->state != ThreadState::kEnded;
}

namespace {

// Lock held. Marks the thread and wakes it at its start gate or in whatever
// wait it is in; the wait sees the request and fails. False when there is
// nothing to wait for.
bool MarkToEnd(Thread* target) {
  if (target == nullptr || target->state == ThreadState::kEnded) return false;
  target->endRequested = true;
  target->waiter.wake.notify_one();
  return true;
}

}  // namespace

void AskThreadToEnd(Handle thread) {
  const std::lock_guard<std::mutex> hold(kernelLock);
  MarkToEnd(AsThread(thread));
}

void EndThread(Handle thread) {
  std::unique_lock<std::mutex> lock(kernelLock);
  Thread* target = AsThread(thread);
  if (!MarkToEnd(target)) return;
  // A thread cannot wait for its own end; it has been marked, which is all
  // that can be done for it.
  if (target == currentThread) return;
  // The caller waits for the end even if it is being ended itself: its caller
  // relies on the thread having finished.
  BlockUntil(lock, &thread, 1, /*endable=*/false,
             [target] { return target->state == ThreadState::kEnded ? 0 : kNotYet; });
}

bool CurrentThreadEnding() {
  const std::lock_guard<std::mutex> hold(kernelLock);
  return CallerEnding();
}

// --- Handles -----------------------------------------------------------------

void CloseHandle(Handle object) {
  if (object == nullptr) return;
  if (Thread* thread = AsThread(object)) {
    // A thread cannot join itself; closing its own handle is refused.
    if (thread == currentThread) return;
    // Closing a live thread would leave it running on a freed record: end it
    // first (never running its body if it never started).
    EndThread(thread);
    thread->system.join();
  }
  delete object;
}

// --- Process -------------------------------------------------------------------

// The system call that _exit makes, made directly: a sanitizer that
// intercepts _exit would first report the threads left running here on
// purpose as leaks, and change the status.
void EndProcessNow(int status) {
  syscall(SYS_exit_group, status);
  _exit(status);  // not reached
}

// --- Memory --------------------------------------------------------------------

void* AllocZeroed(std::size_t bytes) {
  if (CreationFails(Resource::kMemory, bytes)) return nullptr;
  // A zero-byte request still gets a unique address, as every buffer has one.
  return std::calloc(1, bytes == 0 ? 1 : bytes);
}

void FreeZeroed(void* memory) { std::free(memory); }

// --- Test seams -----------------------------------------------------------------

void SetThreadCreationFault(ThreadCreationFault fault, void* context) {
  creationFault.Install(fault, context);
}

void SetResourceFault(ResourceFault fault, void* context) { resourceFault.Install(fault, context); }

void SetKernelHook(KernelHook hook, void* context) { kernelHook.Install(hook, context); }

void SetThreadEndHook(ThreadEndHook hook, void* context) { endHook.Install(hook, context); }

}  // namespace livefir::platform
