#include "pipeline/main_sequence.h"

#include "pipeline/program.h"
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

}  // namespace

void RunMainSequence(std::unique_ptr<pipeline::WorkerThread> capture,
                     std::unique_ptr<pipeline::WorkerThread> playback,
                     std::unique_ptr<pipeline::WorkerThread> filter) {
  pipeline::WorkerThread* const workers[] = {capture.get(), playback.get(), filter.get()};
  // A worker that could not be built is a failure like any other.
  if (!capture || !playback || !filter) stopSignal.Set();

  if (!stopSignal.IsSet()) {
    capture->Start();
    playback->Start();
    filter->Start();
    ConsolePrint(kAnnouncementFormat, static_cast<int>(kStreamFormat.nSamplesPerSec),
                 static_cast<int>(kStreamFormat.wBitsPerSample),
                 static_cast<int>(kStreamFormat.nChannels));
    ConsolePrint("%s", kPromptLine);
  }

  if (!stopSignal.IsSet()) WaitForSpace();

  if (!stopSignal.IsSet()) {
    filter->RequestQuit();
    capture->RequestQuit();
    playback->RequestQuit();
    const platform::Handle threads[] = {capture->ThreadHandle(), playback->ThreadHandle(),
                                        filter->ThreadHandle()};
    platform::WaitAll(threads, 3);
  }

  for (pipeline::WorkerThread* worker : workers) {
    if (worker != nullptr) worker->EndThread();
  }

  capture.reset();
  playback.reset();
  filter.reset();
}

}  // namespace livefir::pipeline
