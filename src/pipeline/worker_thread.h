// The base of the three workers: one thread, created suspended, running the
// object's Run once started, one quit event through which the main thread
// asks the worker to finish, and the counts the worker hands over once its
// thread has ended.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

namespace livefir::pipeline {

// What a run's workers counted on their threads, with no formatting on the
// way, for the report at exit. The main sequence gathers it from the workers
// once their threads have ended and hands it to its caller.
struct RunCounts {
  std::uint64_t recoveredXruns = 0;   // over- and underruns the devices recovered from
  std::uint32_t failedInputs = 0;     // input devices whose failure ended the stream
  std::uint32_t failedOutputs = 0;    // output devices whose failure ended the stream
  std::uint64_t filteredSamples = 0;  // output samples the filter computed, every channel
  std::uint64_t clampedSamples = 0;   // of those, the ones clamped to the 16-bit range
};

class WorkerThread {
 public:
  // Main thread, after the thread has ended or was never started: ends the
  // thread if it still exists and closes both handles.
  virtual ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Main thread, once, after every worker has been constructed: the thread
  // begins Run. Only on a worker that has a thread.
  void Start();
  // Main thread. Sets the quit event; the worker's Run sees it at its next
  // test or wait. Never reset.
  void RequestQuit();
  // The thread's handle, for the main thread's join; null if none.
  platform::Handle ThreadHandle() const { return thread; }
  // Main thread. If the thread is still active (suspended or running), ends
  // it cooperatively and returns once it has ended: a thread that was never
  // started never runs Run; a running thread's waits fail at once and Run
  // returns without being killed inside a lock or a copy.
  void EndThread();
  // Main thread. EndThread without the wait: asks a thread that is still
  // active to end and returns at once; ThreadHandle tells when it has.
  void AskToEnd();
  // Main thread, once the thread has ended: true when something the worker
  // drives did not stop with it (a device whose driver is stuck in a library
  // call). Such a worker must never be destroyed: what did not stop may
  // still use its memory.
  virtual bool Stalled() const { return false; }
  // Main thread, once the thread has ended or when it was never started:
  // adds what the worker counted to counts. The base counts nothing.
  virtual void AddCountsTo(RunCounts& /*counts*/) const {}

 protected:
  // Main thread. Unless the stop signal is set, creates the quit event and
  // the suspended thread; sets the stop signal if either cannot be created.
  WorkerThread();

  // The worker's own thread. True once RequestQuit has been called; never
  // blocks and does not consume the request.
  bool QuitRequested() const;

  // The thread's body. Runs once, on the worker's own thread, on the complete
  // object.
  virtual void Run() = 0;

  platform::Handle thread = nullptr;
  platform::Handle quitEvent = nullptr;

 private:
  static void ThreadEntry(void* parameter);
};

}  // namespace livefir::pipeline
