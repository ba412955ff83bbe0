#include "pipeline/filter_worker.h"

#include <algorithm>
#include <cstring>

#include "dsp/coefficients.h"
#include "pipeline/stop_signal.h"
#include "platform/console.h"

namespace livefir::pipeline {

using dsp::BestFilterSpan;
using dsp::FillScaledCoefficients;
using dsp::kTapCount;
using dsp::ScaledCoefficients;

namespace {

// The oldest tap lies 100 samples of the same channel back, and the window
// keeps one block of history: a block must hold that much, in whole frames.
constexpr std::uint32_t MinBlockBytes(std::uint16_t channels) {
  return (channels == 1 ? 1U : 2U) * 2U * static_cast<std::uint32_t>(kTapCount - 1);
}

}  // namespace

FilterWorker::FilterWorker(const audio::WAVEFORMATEX& format, std::uint32_t blockBytes,
                           WaveDeviceWorker* captureWorker, WaveDeviceWorker* playbackWorker)
    : format(format),
      blockBytes(blockBytes),
      captureWorker(captureWorker),
      playbackWorker(playbackWorker),
      historyPos(blockBytes),
      blockSamples(blockBytes / 2),
      filterSpan(BestFilterSpan()) {
  history = static_cast<std::int16_t*>(platform::AllocZeroed(2 * std::size_t{blockBytes}));
  output = static_cast<std::int16_t*>(platform::AllocZeroed(blockBytes));
  if (history == nullptr || output == nullptr) stopSignal.Set();
  if (this->format.wBitsPerSample != 16) {
    platform::ConsolePrint("Can not filter %d bits per sample: only 16 bits are supported\n",
                           this->format.wBitsPerSample);
    stopSignal.Set();
  } else if (blockBytes % 4 != 0 || blockBytes < MinBlockBytes(this->format.nChannels)) {
    platform::ConsolePrint("Can not filter blocks of %d bytes\n", static_cast<int>(blockBytes));
    stopSignal.Set();
  }
}

FilterWorker::~FilterWorker() {
  platform::FreeZeroed(history);
  platform::FreeZeroed(output);
}

void FilterWorker::AddCountsTo(RunCounts& counts) const {
  counts.filteredSamples += filteredSamples;
  counts.clampedSamples += clampedSamples;
}

void FilterWorker::Run() {
  FillScaledCoefficients();
  while (!stopSignal.IsSet() && !QuitRequested()) {
    if (!Pass()) break;
  }
  BlockQueue& input = captureWorker->Queue();
  BlockQueue& playback = playbackWorker->Queue();
  // Release the peers that may wait on us. Neither call can wait: we are the
  // only consumer of one queue and the only producer of the other.
  if (input.IsFull()) input.Get(history + blockSamples);
  if (playback.IsEmpty()) playback.Put(output);
  input.Abandon();
  playback.Abandon();
}

bool FilterWorker::Pass() {
  const bool oneChannel = format.nChannels == 1;
  const std::size_t stride = oneChannel ? 1 : 2;
  // A pass spans blockBytes / 4 sampling periods: half a block of one
  // channel, or a whole block of two.
  std::uint32_t remaining = oneChannel ? blockBytes / 4 : blockBytes / 2;
  while (remaining > 0) {
    // Per sample, the input is fetched before the output is handed over:
    // so a full output block leaves only once the next input block is in.
    if (!NextInput() || !Emit()) return false;
    const std::uint32_t span =
        std::min({remaining, blockBytes - historyPos, blockSamples - outputPos});
    clampedSamples +=
        filterSpan(history + historyPos, output + outputPos, span, stride, ScaledCoefficients);
    filteredSamples += span;
    historyPos += span;
    outputPos += span;
    remaining -= span;
  }
  return true;
}

bool FilterWorker::NextInput() {
  if (historyPos < blockBytes) return true;
  std::memcpy(history, history + blockSamples, blockBytes);
  if (!captureWorker->Queue().Get(history + blockSamples)) return false;
  historyPos = blockSamples;
  return true;
}

bool FilterWorker::Emit() {
  if (outputPos < blockSamples) return true;
  if (!playbackWorker->Queue().Put(output)) return false;
  outputPos = 0;
  return true;
}

}  // namespace livefir::pipeline
