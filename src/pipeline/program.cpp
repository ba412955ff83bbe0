#include "pipeline/program.h"

#include <cstdint>
#include <memory>
#include <new>

#include "pipeline/capture_worker.h"
#include "pipeline/filter_worker.h"
#include "pipeline/main_sequence.h"
#include "pipeline/playback_worker.h"
#include "pipeline/stop_signal.h"
#include "platform/console.h"

namespace livefir::pipeline {

using platform::CatchTerminationRequests;
using platform::ReportError;
using platform::TerminationRequest;

namespace {

constexpr std::uint32_t kBlockBytes = 35280;  // 8820 stereo frames: 200 ms
constexpr std::uint32_t kHeaderCount = 3;
constexpr std::uint32_t kQueueDepth = 3;

// A worker whose memory cannot be had is absent; that is a failure too.
template <typename Worker, typename... Args>
std::unique_ptr<Worker> Build(Args&&... args) {
  std::unique_ptr<Worker> worker(new (std::nothrow) Worker(std::forward<Args>(args)...));
  if (worker == nullptr) stopSignal.Set();
  return worker;
}

}  // namespace

audio::WAVEFORMATEX StreamFormat() {
  audio::WAVEFORMATEX format{};
  format.wFormatTag = audio::WAVE_FORMAT_PCM;
  format.nChannels = 2;
  format.nSamplesPerSec = 44100;
  format.nAvgBytesPerSec = 176400;
  format.nBlockAlign = 4;
  format.wBitsPerSample = 16;
  format.cbSize = 0;
  return format;
}

int RunProgram() {
  CatchTerminationRequests();
  const pipeline::DeviceTally before = pipeline::DevicesSoFar();

  const audio::WAVEFORMATEX format = StreamFormat();

  auto capture = Build<pipeline::CaptureWorker>(format, kBlockBytes, kHeaderCount, kQueueDepth);
  auto playback = Build<pipeline::PlaybackWorker>(format, kBlockBytes, kHeaderCount, kQueueDepth);
  auto filter = Build<pipeline::FilterWorker>(format, kBlockBytes, capture.get(), playback.get());

  RunMainSequence(std::move(capture), std::move(playback), std::move(filter));

  // Counted on the streaming path, reported here, off it.
  const pipeline::DeviceTally after = pipeline::DevicesSoFar();
  if (const std::uint64_t xruns = after.recoveredXruns - before.recoveredXruns; xruns != 0) {
    ReportError("livefir: %llu xruns recovered\n", static_cast<unsigned long long>(xruns));
  }
  if (after.failedInputs != before.failedInputs) ReportError("livefir: wave in device failed\n");
  if (after.failedOutputs != before.failedOutputs) ReportError("livefir: wave out device failed\n");

  if (stopSignal.IsSet()) return kExitFailure;
  if (TerminationRequest() != 0) return kExitSignalBase + TerminationRequest();
  return kExitNormal;
}

}  // namespace livefir::pipeline
