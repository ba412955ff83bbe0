// A device worker with no device and no thread body: it only holds a block
// queue, so that a test can stand in for the capture or playback side of the
// filter.
#pragma once

#include <cstdint>

#include "pipeline/wave_device_worker.h"

namespace livefir::test {

inline audio::WAVEFORMATEX PcmFormat(std::uint16_t channels, std::uint16_t bits = 16) {
  const auto frameBytes = static_cast<std::uint16_t>(channels * bits / 8);
  return {audio::WAVE_FORMAT_PCM, channels, 44100, 44100U * frameBytes, frameBytes, bits, 0};
}

class QueueWorker final : public pipeline::WaveDeviceWorker {
 public:
  QueueWorker(std::uint32_t blockBytes, std::uint32_t depth)
      : pipeline::WaveDeviceWorker(PcmFormat(2), blockBytes, 1, depth) {}

 protected:
  void Run() override {}
};

}  // namespace livefir::test
