// Plays the filtered audio from its block queue on the default output device.
#pragma once

#include "pipeline/wave_device_worker.h"

namespace livefir::pipeline {

class PlaybackWorker : public WaveDeviceWorker {
 public:
  // Main thread. Unless the stop signal is set, opens the default output
  // device; when it cannot be opened, prints "Can not open wave out device\n"
  // and sets the stop signal.
  PlaybackWorker(const audio::WAVEFORMATEX& format, std::uint32_t blockBytes,
                 std::uint32_t headerCount, std::uint32_t queueDepth);

  // Main thread, once the thread has ended or when it was never started: the
  // device's recovered xruns, and the device in failedOutputs if its failure
  // ended the stream.
  void AddCountsTo(RunCounts& counts) const override;

 protected:
  // The worker's thread: hands every header to the device with its silent
  // buffer, then, each time one comes back played, fills it with the next
  // block from the queue and hands it back, until the stop signal, the quit
  // event or a device failure.
  void Run() override;
};

}  // namespace livefir::pipeline
