// The filter kernels over one block of audio, as the filter worker calls
// them: the program's block of samples, as one channel (stride 1) or as
// interleaved stereo (stride 2). Reports, per kernel and stride:
//   ns_per_sample  nanoseconds per output sample;
//   x_realtime     output samples per second over those that the live
//                  stream needs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp/coefficients.h"
#include "dsp/filter_kernel.h"
#include "pipeline/program.h"

namespace livefir::dsp {
namespace {

constexpr std::size_t kBlockSlots = pipeline::kBlockSamples;
constexpr double kRealtimeSamplesPerSecond =
    double{pipeline::kStreamFormat.nSamplesPerSec} * pipeline::kStreamFormat.nChannels;

void FilterOneBlock(benchmark::State& state, FilterSpanFn filter, bool runsHere) {
  if (!runsHere) {
    state.SkipWithError("kernel does not run on this CPU");
    return;
  }
  FillScaledCoefficients();
  const auto stride = static_cast<std::size_t>(state.range(0));
  const std::size_t history = (kTapCount - 1) * stride;

  std::mt19937 random(1);
  std::uniform_int_distribution<int> value(-32768, 32767);
  std::vector<std::int16_t> input(history + kBlockSlots);
  for (auto& sample : input) sample = static_cast<std::int16_t>(value(random));
  std::vector<std::int16_t> output(kBlockSlots);

  // Timed here as well as by the library, so that the counters can be
  // plain numbers (the library prints its per-item rates with units that
  // read wrongly for these two).
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::size_t clamped =
        filter(input.data() + history, output.data(), kBlockSlots, stride, ScaledCoefficients);
    benchmark::DoNotOptimize(clamped);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;

  const auto samples = static_cast<double>(state.iterations()) * static_cast<double>(kBlockSlots);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlockSlots));
  const double nsPerSample = elapsed.count() / samples;
  state.counters["ns_per_sample"] = nsPerSample;
  state.counters["x_realtime"] = 1e9 / nsPerSample / kRealtimeSamplesPerSecond;
  state.SetLabel(FilterSpanName(filter));
}

void BM_Reference(benchmark::State& state) { FilterOneBlock(state, FilterSpanReference, true); }
BENCHMARK(BM_Reference)->ArgName("stride")->Arg(1)->Arg(2);

#if defined(LIVEFIR_HAVE_X86_KERNELS)
void BM_Sse2(benchmark::State& state) { FilterOneBlock(state, FilterSpanSse2, true); }
BENCHMARK(BM_Sse2)->ArgName("stride")->Arg(1)->Arg(2);

void BM_Avx2(benchmark::State& state) {
  FilterOneBlock(state, FilterSpanAvx2, FilterSpanRunsHere(FilterSpanAvx2));
}
BENCHMARK(BM_Avx2)->ArgName("stride")->Arg(1)->Arg(2);

void BM_Avx512Bw(benchmark::State& state) {
  FilterOneBlock(state, FilterSpanAvx512Bw, FilterSpanRunsHere(FilterSpanAvx512Bw));
}
BENCHMARK(BM_Avx512Bw)->ArgName("stride")->Arg(1)->Arg(2);

void BM_Avx512Vnni(benchmark::State& state) {
  FilterOneBlock(state, FilterSpanAvx512Vnni, FilterSpanRunsHere(FilterSpanAvx512Vnni));
}
BENCHMARK(BM_Avx512Vnni)->ArgName("stride")->Arg(1)->Arg(2);
#endif

// What the filter worker gets on this machine.
void BM_Best(benchmark::State& state) { FilterOneBlock(state, BestFilterSpan(), true); }
BENCHMARK(BM_Best)->ArgName("stride")->Arg(1)->Arg(2);

}  // namespace
}  // namespace livefir::dsp
