// Records live audio from the default input device into its block queue.
#pragma once

#include "pipeline/wave_device_worker.h"

namespace livefir::pipeline {

class CaptureWorker : public WaveDeviceWorker {
 public:
  // Main thread. Unless the stop signal is set, opens the default input
  // device; when it cannot be opened, prints "Can not open wave in device\n"
  // and sets the stop signal.
  CaptureWorker(const audio::WAVEFORMATEX& format, std::uint32_t blockBytes,
                std::uint32_t headerCount, std::uint32_t queueDepth);

  // Main thread, once the thread has ended or when it was never started: the
  // device's recovered xruns, and the device in failedInputs if its failure
  // ended the stream.
  void AddCountsTo(RunCounts& counts) const override;

 protected:
  // The worker's thread: keeps every header at the device and, each time one
  // comes back filled, puts the whole buffer into the queue and hands the
  // header back, until the stop signal, the quit event or a device failure.
  void Run() override;
};

}  // namespace livefir::pipeline
