#include "pipeline/capture_worker.h"

#include "pipeline/stop_signal.h"
#include "platform/console.h"

namespace livefir::pipeline {

using audio::OpenWaveIn;
using audio::WAVEFORMATEX;
using audio::WAVEHDR;

CaptureWorker::CaptureWorker(const WAVEFORMATEX& format, std::uint32_t blockBytes,
                             std::uint32_t headerCount, std::uint32_t queueDepth)
    : WaveDeviceWorker(format, blockBytes, headerCount, queueDepth) {
  if (stopSignal.IsSet()) return;
  device = OpenWaveIn(this->format, this->blockBytes, deviceEvent);
  if (device == nullptr) {
    platform::ConsolePrint("Can not open wave in device\n");
    stopSignal.Set();
  }
}

void CaptureWorker::AddCountsTo(RunCounts& counts) const {
  AddDeviceCountsTo(counts, &RunCounts::failedInputs);
}

void CaptureWorker::Run() {
  if (stopSignal.IsSet()) {
    // The filter may already wait in Get on this queue for a worker that now
    // never runs: it must not wait for ever.
    queue.Abandon();
    return;
  }
  for (std::uint32_t index = 0; index < headerCount; ++index) Submit(index, 0);
  device->Start();
  platform::ResetEvent(deviceEvent);
  while (!stopSignal.IsSet()) {
    if (QuitRequested()) break;
    std::uint32_t rearm = 0;
    const int index = WaitDoneHeader(rearm);
    if (index < 0) break;
    WAVEHDR& header = headers[index];
    device->UnprepareHeader(header);
    // The whole buffer goes into the queue, however much was recorded. A
    // failed Put means the filter has gone for good (or this thread is being
    // ended): nobody will take blocks any more.
    if (!queue.Put(header.lpData)) break;
    Submit(static_cast<std::uint32_t>(index), rearm);
  }
  device->Reset();
  // Release a filter thread that may wait in Get on the empty queue.
  if (queue.IsEmpty()) queue.Put(headers[0].lpData);
  queue.Abandon();
}

}  // namespace livefir::pipeline
