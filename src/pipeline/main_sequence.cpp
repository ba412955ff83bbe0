#include "pipeline/main_sequence.h"

#include <chrono>

#include "pipeline/stop_signal.h"
#include "platform/console.h"

namespace livefir::pipeline {

using platform::ConsolePrint;
using platform::ReadKey;

namespace {

constexpr int kSpace = 32;

void WaitForSpace() {
  while ((ReadKey() & 0xFF) != kSpace) {
  }
}

// The time left of the shutdown's wait, in whole milliseconds.
class Deadline {
 public:
  explicit Deadline(std::uint32_t milliseconds)
      : end(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds)) {}

  std::uint32_t Left() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<std::uint32_t>(left.count());
  }

 private:
  std::chrono::steady_clock::time_point end;
};

bool Stopped(const WorkerThread* worker) {
  if (worker == nullptr) return true;
  const platform::Handle thread = worker->ThreadHandle();
  return (thread == nullptr || !platform::IsThreadActive(thread)) && !worker->Stalled();
}

}  // namespace

ShutdownResult RunMainSequence(std::unique_ptr<WorkerThread> capture,
                               std::unique_ptr<WorkerThread> playback,
                               std::unique_ptr<WorkerThread> filter, const char* announcement,
                               std::uint32_t shutdownMilliseconds) {
  WorkerThread* const workers[] = {capture.get(), playback.get(), filter.get()};
  // A worker that could not be built is a failure like any other.
  if (!capture || !playback || !filter) stopSignal.Set();

  if (!stopSignal.IsSet()) {
    capture->Start();
    playback->Start();
    filter->Start();
    ConsolePrint("%s", announcement);
  }

  if (!stopSignal.IsSet()) WaitForSpace();

  // From here on every wait is bounded: a device whose driver is stuck must
  // not hold the program for ever.
  const Deadline deadline(shutdownMilliseconds);
  if (!stopSignal.IsSet()) {
    filter->RequestQuit();
    capture->RequestQuit();
    playback->RequestQuit();
    const platform::Handle threads[] = {capture->ThreadHandle(), playback->ThreadHandle(),
                                        filter->ThreadHandle()};
    // Three quarters of the time for the workers to finish by themselves;
    // the rest for those that have to be asked to end.
    platform::WaitAllFor(threads, 3, shutdownMilliseconds / 4 * 3);
  }

  // End what still runs: threads never started end at once; running ones
  // find their waits failing. A thread stuck outside the kernel's waits (in a
  // device call) does not end: it is waited for only until the deadline.
  for (WorkerThread* worker : workers) {
    if (worker != nullptr) worker->AskToEnd();
  }
  for (WorkerThread* worker : workers) {
    if (worker != nullptr && worker->ThreadHandle() != nullptr &&
        platform::IsThreadActive(worker->ThreadHandle())) {
      platform::WaitOneFor(worker->ThreadHandle(), deadline.Left());
    }
  }

  ShutdownResult result;
  result.captureStopped = Stopped(capture.get());
  result.playbackStopped = Stopped(playback.get());
  result.filterStopped = Stopped(filter.get());
  if (!result.AllStopped()) {
    // A worker still running may use the others' queues, and a stalled
    // device may still write into its worker's buffers: destroy nothing.
    result.capture = std::move(capture);
    result.playback = std::move(playback);
    result.filter = std::move(filter);
    return result;
  }

  // Every thread has ended: what the workers counted is theirs to hand over.
  for (const WorkerThread* worker : workers) {
    if (worker != nullptr) worker->AddCountsTo(result.counts);
  }
  capture.reset();
  playback.reset();
  filter.reset();
  return result;
}

}  // namespace livefir::pipeline
