// Kernel services: events, mutexes, waits, threads and zero-filled memory.
//
// This is the one place where livefir meets the operating system's threading
// primitives. Everything above it (workers, queues, the main sequence) is the
// same code on every platform; kernel_posix.cpp and kernel_win32.cpp implement
// this header, and the build links exactly one of them.
//
// Objects are reached through opaque handles, as the design's waits operate on
// arrays of handles. A null handle means "no object" and every operation
// accepts it: setting, resetting or closing null does nothing, and a wait on
// null fails.
//
// Guarantees every implementation gives:
//  * Events are manual-reset: once set they stay set, for every waiter, until
//    reset. No wait clears an event.
//  * WaitAll over a mutex and events takes the mutex in the same atomic step
//    in which it finds every event set; it never holds the mutex while it
//    waits.
//  * WaitAny reports the lowest index among the set objects and changes none
//    of them (a mutex is not taken by WaitAny).
//  * A zero-timeout test never blocks.
//  * A thread is created suspended and runs none of its body until resumed.
//  * Ending a thread is cooperative: EndThread never kills a thread where it
//    may hold a lock or be half way through a copy. From the moment a thread
//    is asked to end, every blocking wait it makes (or is in) returns
//    kWaitFailed at once; the thread is expected to return from its body,
//    and EndThread returns only after it has. A thread that was never resumed
//    is ended without running its body.
//  * Zero-filled buffers keep one address for their whole life.
#pragma once

#include <cstddef>
#include <cstdint>

namespace livefir::platform {

// Opaque kernel object; each platform defines it.
struct KernelObject;
using Handle = KernelObject*;

// Wait results. A non-negative result is the index of the object that ended
// the wait (always 0 for WaitOne and WaitAll).
inline constexpr int kWaitTimeout = -1;  // a zero-timeout test found it not set
inline constexpr int kWaitFailed = -2;   // bad handle, or the calling thread is being ended

enum class Timeout { kZero, kInfinite };

// --- Events (manual reset) -------------------------------------------------
// Any thread. Returns null only when the system is out of resources.
Handle CreateEvent(bool initiallySet);
void SetEvent(Handle event);
void ResetEvent(Handle event);

// --- Mutexes -----------------------------------------------------------------
// Not owned when created; not recursive. Taken by WaitOne(kInfinite) or by
// WaitAll; released by the owning thread only.
Handle CreateMutex();
void ReleaseMutex(Handle mutex);

// --- Waits -------------------------------------------------------------------
// Any thread. A wait names 1 to 64 objects; otherwise it fails. A wait that
// could never return fails at once with kWaitFailed instead of hanging:
// WaitOne or WaitAll naming a mutex the caller already owns (mutexes are not
// recursive) or the calling thread itself, and WaitAll naming one object
// twice. In WaitAny a mutex the caller owns and the calling thread are simply
// never signalled, and an object may be named twice.
//
// WaitOne: on an event, kZero tests it (0 if set, kWaitTimeout if not) and
// kInfinite waits until it is set. On a mutex, waits until it is free and takes
// it (kZero takes it only if it is free at once). On a thread, waits until the
// thread has ended.
int WaitOne(Handle object, Timeout timeout);
// Waits without limit until every object is signalled at once (events set,
// mutexes free, threads ended), taking every mutex in that same step.
// Returns 0, or kWaitFailed.
int WaitAll(const Handle* objects, std::size_t count);
// Waits without limit until any object is signalled; returns the lowest index
// among those signalled at that moment, or kWaitFailed. Takes no mutex.
int WaitAny(const Handle* objects, std::size_t count);
// As WaitOne(kInfinite) and WaitAll, but each gives up after milliseconds
// and then returns kWaitTimeout, having taken nothing. For the few waits that
// must end whatever the thread they wait for does (the shutdown's join).
int WaitOneFor(Handle object, std::uint32_t milliseconds);
int WaitAllFor(const Handle* objects, std::size_t count, std::uint32_t milliseconds);

// --- Threads -----------------------------------------------------------------
using ThreadEntry = void (*)(void* parameter);

// Main thread. Creates a thread that will call entry(parameter) once resumed.
// Returns null when the thread cannot be created (or a test made it fail, see
// SetThreadCreationFault).
Handle CreateSuspendedThread(ThreadEntry entry, void* parameter);
// Lets a suspended thread begin its body. Has no effect on any other thread.
// A thread asked to end before it was resumed never runs its body; once
// resumed it does, and if it is being ended its waits fail at once.
void ResumeThread(Handle thread);
// True while the thread has not ended (suspended or running): the platform's
// STILL_ACTIVE.
bool IsThreadActive(Handle thread);
// Cooperative end, see the guarantees above. Returns once the thread has
// ended. Must not be called by the thread on itself.
void EndThread(Handle thread);
// EndThread without the wait: asks the thread to end and returns at once.
// A thread never resumed is ended without running its body; a running one
// finds its waits failing. Then WaitOne or WaitOneFor on its handle tells when
// it has ended. Must not be called by the thread on itself.
void AskThreadToEnd(Handle thread);
// True on a thread that has been asked to end: its waits now fail.
bool CurrentThreadEnding();

// --- Process -------------------------------------------------------------------
// Any thread. Ends the process at once with this exit status, running no
// destructor and no exit handler, and leaving every other thread where it is.
// The way out when a thread is stuck in a library call that may still use
// memory of the program's: nothing is released under it.
[[noreturn]] void EndProcessNow(int status);

// --- Handles -----------------------------------------------------------------
// Releases any handle above. A thread's handle may be closed only after the
// thread has ended. Closing an object while another thread waits on it is a
// caller error.
void CloseHandle(Handle object);

// --- Memory --------------------------------------------------------------------
// Zero-filled memory at a fixed address; null when it cannot be had.
void* AllocZeroed(std::size_t bytes);
// Releases memory from AllocZeroed; null is ignored.
void FreeZeroed(void* memory);

// --- Test seams -----------------------------------------------------------------
// Production code never installs these; each costs one relaxed atomic load.
// Any thread may install or remove one; a context must stay valid until every
// operation that may have seen it has returned.

// Decides whether a thread creation fails. Called on the creating thread with
// the given context; returning true makes CreateSuspendedThread return null.
using ThreadCreationFault = bool (*)(void* context);
void SetThreadCreationFault(ThreadCreationFault fault, void* context);

// Decides whether creating an event or a mutex, or allocating zero-filled
// memory, fails. Called on the creating thread with what is being created
// (bytes: the size asked for, 0 for events and mutexes); returning true makes
// CreateEvent, CreateMutex or AllocZeroed return null.
enum class Resource { kEvent, kMutex, kMemory };
using ResourceFault = bool (*)(Resource resource, std::size_t bytes, void* context);
void SetResourceFault(ResourceFault fault, void* context);

// Which operation a kernel hook reports.
enum class KernelOp { kSetEvent, kResetEvent, kReleaseMutex, kWaitOne, kWaitAll, kWaitAny };
// Called on the calling thread at the start of each listed operation, before
// it takes effect, with the handles it was given. A test uses it to observe
// the order of operations or to widen a race window with a delay. It runs
// outside the kernel's own locks, so it may block or call kernel operations.
using KernelHook = void (*)(KernelOp op, const Handle* objects, std::size_t count, void* context);
void SetKernelHook(KernelHook hook, void* context);

// Called on a thread this layer created, with its handle, once its body has
// returned and before the thread counts as ended; never on a thread ended
// before it was resumed, which runs no body. A test uses it to learn that a
// thread it did not create has left its body, which a thread_local's
// destructor does not tell dependably everywhere (the mingw-w64 runtime under
// Wine skips those for about one thread in a few thousand). Like a kernel
// hook, it may block or call kernel operations.
using ThreadEndHook = void (*)(Handle thread, void* context);
void SetThreadEndHook(ThreadEndHook hook, void* context);

}  // namespace livefir::platform
