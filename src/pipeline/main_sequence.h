// What the main thread does once the pipeline is built: start the workers,
// announce the stream, wait for the space bar, ask the workers to finish,
// wait for them and destroy them.
#pragma once

#include <memory>

#include "pipeline/worker_thread.h"

namespace livefir::pipeline {

// Main thread, once. Takes ownership of the three workers (any of them may be
// null when it could not be built; the stop signal is then set) and returns
// after all three are destroyed. It tests the stop signal three separate
// times, and a worker thread may set it in between:
//  1. clear: starts capture, playback, filter, and prints the two lines;
//  2. clear: waits for the space bar (a failure during the wait does not end
//     it; a termination request from the system does);
//  3. clear: asks the filter, capture and playback workers to quit, in that
//     order, and waits until all three threads have ended.
// Then it ends every thread still active (never started, or still running
// after a failure) and destroys capture, playback and filter, in that order;
// no worker is destroyed while any worker thread runs.
void RunMainSequence(std::unique_ptr<pipeline::WorkerThread> capture,
                     std::unique_ptr<pipeline::WorkerThread> playback,
                     std::unique_ptr<pipeline::WorkerThread> filter);

}  // namespace livefir::pipeline
