#include "pipeline/playback_worker.h"

#include "pipeline/stop_signal.h"
#include "platform/console.h"

namespace livefir::pipeline {

using audio::OpenWaveOut;
using audio::WAVEFORMATEX;
using audio::WAVEHDR;

PlaybackWorker::PlaybackWorker(const WAVEFORMATEX& format, std::uint32_t blockBytes,
                               std::uint32_t headerCount, std::uint32_t queueDepth)
    : WaveDeviceWorker(format, blockBytes, headerCount, queueDepth) {
  if (stopSignal.IsSet()) return;
  device = OpenWaveOut(this->format, this->blockBytes, deviceEvent);
  if (device == nullptr) {
    platform::ConsolePrint("Can not open wave out device\n");
    stopSignal.Set();
  }
}

void PlaybackWorker::AddCountsTo(RunCounts& counts) const {
  AddDeviceCountsTo(counts, &RunCounts::failedOutputs);
}

void PlaybackWorker::Run() {
  if (stopSignal.IsSet()) {
    // The filter may already wait in Put on this queue for a worker that now
    // never runs: it must not wait for ever.
    queue.Abandon();
    return;
  }
  // The buffers still hold the zeros they were allocated with: output begins
  // with headerCount blocks of silence.
  for (std::uint32_t index = 0; index < headerCount; ++index) Submit(index, 0);
  platform::ResetEvent(deviceEvent);
  while (!stopSignal.IsSet()) {
    if (QuitRequested()) break;
    std::uint32_t rearm = 0;
    const int index = WaitDoneHeader(rearm);
    if (index < 0) break;
    WAVEHDR& header = headers[index];
    device->UnprepareHeader(header);
    // A failed Get means the filter has gone for good (or this thread is
    // being ended): no block will come any more.
    if (!queue.Get(header.lpData)) break;
    Submit(static_cast<std::uint32_t>(index), rearm);
  }
  device->Reset();
  // Release a filter thread that may wait in Put on the full queue.
  if (queue.IsFull()) queue.Get(headers[0].lpData);
  queue.Abandon();
}

}  // namespace livefir::pipeline
