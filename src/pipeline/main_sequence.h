// What the main thread does once the pipeline is built: start the workers,
// announce the stream, wait for the space bar, ask the workers to finish,
// wait for them, gather what they counted and destroy them.
#pragma once

#include <cstdint>
#include <memory>

#include "pipeline/worker_thread.h"

namespace livefir::pipeline {

// How long the shutdown may wait for the workers, from the end of the key
// wait: well inside the three seconds in which the program promises to end
// whatever its devices do.
inline constexpr std::uint32_t kShutdownMilliseconds = 2000;

// What the main sequence leaves behind. After a normal end every worker has
// been destroyed and the three pointers are null; counts holds what the
// workers counted, gathered just before. When any worker had not stopped by
// the time the shutdown's wait was up (its thread still running, or
// Stalled), none of them was destroyed: those present are handed back, for
// the caller to leave alone (the program then ends without releasing
// anything) or, in a test, to destroy once it has freed what held them; a
// running worker may still be counting, so counts stays all zero.
struct ShutdownResult {
  bool captureStopped = true;
  bool playbackStopped = true;
  bool filterStopped = true;
  std::unique_ptr<WorkerThread> capture;
  std::unique_ptr<WorkerThread> playback;
  std::unique_ptr<WorkerThread> filter;
  RunCounts counts;

  bool AllStopped() const { return captureStopped && playbackStopped && filterStopped; }
};

// Main thread, once. Takes ownership of the three workers (any of them may be
// null when it could not be built; the stop signal is then set). It tests
// the stop signal three separate times, and a worker thread may set it in
// between:
//  1. clear: starts capture, playback, filter, and prints announcement (the
//     caller's text, as it is: the program's two lines);
//  2. clear: waits for the space bar (a failure during the wait does not end
//     it; a termination request from the system does);
//  3. clear: asks the filter, capture and playback workers to quit, in that
//     order, and waits until all three threads have ended.
// Then, whatever the stop signal:
//  4. it ends every thread still active (never started, or still running
//     after a failure) and waits for them;
//  5. once every worker has stopped, it gathers their counts and destroys
//     capture, playback and filter, in that order; no worker is destroyed
//     while any worker thread runs.
//
// The waits of steps 3 and 4 together last at most shutdownMilliseconds:
// a worker that has not ended by then, or that has stalled, is reported in
// the result instead, and nothing is gathered or destroyed.
ShutdownResult RunMainSequence(std::unique_ptr<WorkerThread> capture,
                               std::unique_ptr<WorkerThread> playback,
                               std::unique_ptr<WorkerThread> filter, const char* announcement,
                               std::uint32_t shutdownMilliseconds = kShutdownMilliseconds);

}  // namespace livefir::pipeline
