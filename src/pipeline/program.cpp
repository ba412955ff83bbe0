#include "pipeline/program.h"

#include <cstdint>
#include <memory>
#include <new>

#include "platform/console.h"
#include "pipeline/main_sequence.h"
#include "pipeline/stop_signal.h"
#include "pipeline/filter_worker.h"
#include "pipeline/capture_worker.h"
#include "pipeline/playback_worker.h"

namespace livefir::control {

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

wave::WAVEFORMATEX StreamFormat() {
  wave::WAVEFORMATEX format{};
  format.wFormatTag = wave::WAVE_FORMAT_PCM;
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
  const wave::DeviceTally before = wave::DevicesSoFar();

  const wave::WAVEFORMATEX format = StreamFormat();

  auto capture = Build<wave::CaptureWorker>(format, kBlockBytes, kHeaderCount, kQueueDepth);
  auto playback = Build<wave::PlaybackWorker>(format, kBlockBytes, kHeaderCount, kQueueDepth);
  auto filter = Build<filter::FilterWorker>(format, kBlockBytes, capture.get(), playback.get());

  RunMainSequence(std::move(capture), std::move(playback), std::move(filter));

  // Counted on the streaming path, reported here, off it.
  const wave::DeviceTally after = wave::DevicesSoFar();
  if (const std::uint64_t xruns = after.recoveredXruns - before.recoveredXruns; xruns != 0) {
    ReportError("livefir: %llu xruns recovered\n", static_cast<unsigned long long>(xruns));
  }
  if (after.failedInputs != before.failedInputs) ReportError("livefir: wave in device failed\n");
  if (after.failedOutputs != before.failedOutputs) ReportError("livefir: wave out device failed\n");

  if (stopSignal.IsSet()) return kExitFailure;
  if (TerminationRequest() != 0) return kExitSignalBase + TerminationRequest();
  return kExitNormal;
}

}  // namespace livefir::control
