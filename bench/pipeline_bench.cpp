// The whole pipeline (capture, filter and playback workers on their own
// threads, with the program's block size, header ring and queue depths) on
// the fake device in automatic mode, which finishes every buffer as soon as
// it is handed over: the pipeline runs as fast as its threads can move and
// filter blocks. Each iteration builds the pipeline, runs it until `blocks`
// filtered blocks have been played after the leading silence, winds it down
// as the main sequence does and destroys it. Reports:
//   blocks_per_second  filtered blocks through the pipeline per second (a
//                      live stream needs 5);
//   peak_rss_MiB       the process's peak resident memory (getrusage);
//   recording_MiB      the part of that the fake device itself keeps: it
//                      records every played sample for the tests.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/fake_device.h"
#include "pipeline/capture_worker.h"
#include "pipeline/filter_worker.h"
#include "pipeline/playback_worker.h"
#include "pipeline/program.h"
#include "pipeline/stop_signal.h"
#include "platform/kernel.h"

namespace livefir {
namespace {

using pipeline::kBlockBytes;
using pipeline::kBlockSamples;
using pipeline::kHeaderCount;
constexpr double kMiB = 1024.0 * 1024.0;

void BM_PipelineMemory(benchmark::State& state) {
  const auto blocks = static_cast<std::size_t>(state.range(0));
  audio::fake::Options options;
  options.automaticCapture = options.automaticPlayback = true;

  for (auto _ : state) {
    audio::fake::FakeAudio::Reset(options);
    auto [capture, playback, filter] = pipeline::BuildWorkers();
    if (pipeline::stopSignal.IsSet()) {
      state.SkipWithError("the pipeline could not be built");
      break;
    }
    capture->Start();
    playback->Start();
    filter->Start();
    // Playback starts with its ring of silent blocks.
    audio::fake::FakeAudio::WaitForPlayed((kHeaderCount + blocks) * kBlockSamples);
    filter->RequestQuit();
    capture->RequestQuit();
    playback->RequestQuit();
    const platform::Handle threads[3] = {capture->ThreadHandle(), playback->ThreadHandle(),
                                         filter->ThreadHandle()};
    platform::WaitAll(threads, 3);
    capture->EndThread();
    playback->EndThread();
    filter->EndThread();
    capture.reset();
    playback.reset();
    filter.reset();
  }

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) * 1024.0 / kMiB;
  state.counters["recording_MiB"] =
      static_cast<double>((kHeaderCount + blocks) * kBlockBytes) / kMiB;
  state.counters["blocks_per_second"] = benchmark::Counter(
      static_cast<double>(blocks), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PipelineMemory)
    ->Name("pipeline_memory")
    ->ArgName("blocks")
    ->Arg(50)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace livefir
