#include "pipeline/program.h"

#include <cstdint>
#include <memory>
#include <new>

#include "dsp/clip_report.h"
#include "pipeline/main_sequence.h"
#include "pipeline/stop_signal.h"
#include "platform/console.h"
#include "platform/kernel.h"

namespace livefir::pipeline {

using platform::CatchTerminationRequests;
using platform::ReportError;
using platform::TerminationRequest;

namespace {

// A termination request while the pipeline is being built: a device open
// may hang there (a sound server that stopped answering, a plugin waiting for
// a file), and nothing of the program's has touched the terminal yet or needs
// saving, so the process ends at once, with the request's status.
void EndDuringConstruction(int request) { platform::EndProcessNow(kExitSignalBase + request); }

// A worker whose memory cannot be had is absent; that is a failure too.
template <typename Worker, typename... Args>
std::unique_ptr<Worker> Build(Args&&... args) {
  std::unique_ptr<Worker> worker(new (std::nothrow) Worker(std::forward<Args>(args)...));
  if (worker == nullptr) stopSignal.Set();
  return worker;
}

}  // namespace

audio::WAVEFORMATEX StreamFormat() { return kStreamFormat; }

Workers BuildWorkers() {
  const audio::WAVEFORMATEX format = StreamFormat();
  Workers workers;
  workers.capture = Build<CaptureWorker>(format, kBlockBytes, kHeaderCount, kQueueDepth);
  workers.playback = Build<PlaybackWorker>(format, kBlockBytes, kHeaderCount, kQueueDepth);
  workers.filter =
      Build<FilterWorker>(format, kBlockBytes, workers.capture.get(), workers.playback.get());
  return workers;
}

void ReportCounts(const RunCounts& counts) {
  if (const std::uint64_t xruns = counts.recoveredXruns; xruns != 0) {
    ReportError((xruns == 1 ? "livefir: %llu xrun recovered\n" : "livefir: %llu xruns recovered\n"),
                static_cast<unsigned long long>(xruns));
  }
  if (const std::uint64_t clamped = counts.clampedSamples; clamped != 0) {
    const dsp::ClipShare share = dsp::FormatClipShare(clamped, counts.filteredSamples);
    ReportError((clamped == 1 ? "livefir: %llu sample clipped (%s)\n"
                              : "livefir: %llu samples clipped (%s)\n"),
                static_cast<unsigned long long>(clamped), share.text);
  }
  if (counts.failedInputs != 0) ReportError("livefir: wave in device failed\n");
  if (counts.failedOutputs != 0) ReportError("livefir: wave out device failed\n");
}

int RunProgram() {
  CatchTerminationRequests();

  platform::SetTerminationHandler(&EndDuringConstruction);
  Workers workers = BuildWorkers();
  // From here on a request ends the key wait, and the run winds down.
  platform::SetTerminationHandler(nullptr);

  // The announcement's text, made here, lives until the main sequence has
  // returned.
  ShutdownResult shutdown = RunMainSequence(std::move(workers.capture), std::move(workers.playback),
                                            std::move(workers.filter), Announcement().c_str());
  if (!shutdown.AllStopped()) {
    // A driver is stuck in a library call that may still use the workers'
    // memory: report it and leave without releasing anything. The key wait
    // has given the terminal back already.
    if (!shutdown.captureStopped) ReportError("livefir: wave in device did not stop\n");
    if (!shutdown.playbackStopped) ReportError("livefir: wave out device did not stop\n");
    const int request = TerminationRequest();
    if (request == 0) platform::HoldConsoleAfterFailure();
    platform::EndProcessNow(request != 0 ? kExitSignalBase + request : kExitFailure);
  }

  // Counted on the streaming path, reported here, off it: the workers have
  // ended, and the main sequence gathered their counts before destroying
  // them.
  ReportCounts(shutdown.counts);

  if (stopSignal.IsSet()) {
    // Its messages must be readable before a console window closes.
    platform::HoldConsoleAfterFailure();
    return kExitFailure;
  }
  if (TerminationRequest() != 0) return kExitSignalBase + TerminationRequest();
  return kExitNormal;
}

}  // namespace livefir::pipeline
