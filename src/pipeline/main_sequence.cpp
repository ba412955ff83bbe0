#include "pipeline/main_sequence.h"

#include "platform/console.h"
#include "pipeline/stop_signal.h"

namespace livefir::control {

namespace {

constexpr int kSpace = 32;

void WaitForSpace() {
  while ((ReadKey() & 0xFF) != kSpace) {
  }
}

}  // namespace

void RunMainSequence(std::unique_ptr<threading::WorkerThread> capture,
                     std::unique_ptr<threading::WorkerThread> playback,
                     std::unique_ptr<threading::WorkerThread> filter) {
  threading::WorkerThread* const workers[] = {capture.get(), playback.get(), filter.get()};
  // A worker that could not be built is a failure like any other.
  if (!capture || !playback || !filter) stopSignal.Set();

  if (!stopSignal.IsSet()) {
    capture->Start();
    playback->Start();
    filter->Start();
    ConsolePrint("Filter started: sampling rate %dHz, %d bits per sample, %d channels\n", 44100, 16,
                 2);
    ConsolePrint("Press space to finish\n");
  }

  if (!stopSignal.IsSet()) WaitForSpace();

  if (!stopSignal.IsSet()) {
    filter->RequestQuit();
    capture->RequestQuit();
    playback->RequestQuit();
    const threading::Handle threads[] = {capture->ThreadHandle(), playback->ThreadHandle(),
                                         filter->ThreadHandle()};
    threading::WaitAll(threads, 3);
  }

  for (threading::WorkerThread* worker : workers) {
    if (worker != nullptr) worker->EndThread();
  }

  capture.reset();
  playback.reset();
  filter.reset();
}

}  // namespace livefir::control
