#include "chunked_filter.h"

#include <cstring>
#include <system_error>

#include "dsp/coefficients.h"

namespace livefir::file {

namespace {

// Below this many slots per thread, waking helpers costs more than it saves.
constexpr std::size_t kMinSlotsPerThread = 8192;

// Every kernel this build has that this CPU runs, best last.
std::vector<dsp::FilterSpanFn> KernelsHere() {
  std::vector<dsp::FilterSpanFn> kernels{dsp::FilterSpanReference};
#if defined(LIVEFIR_HAVE_X86_KERNELS)
  kernels.push_back(dsp::FilterSpanSse2);
  for (auto k : {dsp::FilterSpanAvx2, dsp::FilterSpanAvx512Bw, dsp::FilterSpanAvx512Vnni}) {
    if (dsp::FilterSpanRunsHere(k)) kernels.push_back(k);
  }
#endif
  return kernels;
}

}  // namespace

ChunkedFilter::ChunkedFilter(unsigned channels, std::size_t chunkFrames, dsp::FilterSpanFn kernel,
                             unsigned threads)
    : channels(channels),
      chunkFrames(chunkFrames),
      kernel(kernel),
      window((kHistoryFrames + chunkFrames) * channels, 0) {
  helpers.reserve(threads > 1 ? threads - 1 : 0);
  slices = 1;
  for (unsigned i = 1; i < threads; ++i) {
    // A helper the system will not give us is one fewer; the chunks are
    // filtered all the same.
    try {
      helpers.emplace_back(&ChunkedFilter::HelperLoop, this, i);
    } catch (const std::system_error&) {
      break;
    }
    ++slices;
  }
  sliceClamped.assign(slices, 0);
}

ChunkedFilter::~ChunkedFilter() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    quitting = true;
  }
  work.notify_all();
  for (std::thread& helper : helpers) helper.join();
}

std::int16_t* ChunkedFilter::InputArea() { return window.data() + kHistoryFrames * channels; }

void ChunkedFilter::FilterSlice(unsigned index, unsigned sliceCount) {
  // Slices start on frame boundaries; the last one takes the remainder.
  const std::size_t frames = chunkSlots / channels;
  const std::size_t first = frames * index / sliceCount * channels;
  const std::size_t end = frames * (index + 1) / sliceCount * channels;
  // Slot j of the chunk is filtered with the 100 earlier slots of its own
  // channel, which reach back into the history when j is near the start.
  sliceClamped[index] =
      kernel(InputArea() + first, chunkOut + first, end - first, channels, dsp::ScaledCoefficients);
}

void ChunkedFilter::HelperLoop(unsigned index) {
  std::uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    work.wait(lock, [&] { return quitting || chunkNumber != seen; });
    if (quitting) return;
    seen = chunkNumber;
    lock.unlock();
    FilterSlice(index, slices);
    lock.lock();
    if (--helpersBusy == 0) finished.notify_one();
  }
}

void ChunkedFilter::Filter(std::size_t frames, std::int16_t* out) {
  chunkSlots = frames * channels;
  chunkOut = out;
  if (slices == 1 || chunkSlots < kMinSlotsPerThread * slices) {
    FilterSlice(0, 1);
    clampedSamples += sliceClamped[0];
  } else {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++chunkNumber;
      helpersBusy = slices - 1;
    }
    work.notify_all();
    FilterSlice(0, slices);
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&] { return helpersBusy == 0; });
    for (const std::size_t clamped : sliceClamped) clampedSamples += clamped;
  }
  filteredSamples += chunkSlots;
  // The newest 100 frames are the last 100 of history + chunk. With a chunk
  // shorter than the history, part of the old history stays; the ranges may
  // overlap.
  std::memmove(window.data(), window.data() + frames * channels,
               kHistoryFrames * channels * sizeof(std::int16_t));
}

dsp::FilterSpanFn KernelNamed(const std::string& name) {
  for (dsp::FilterSpanFn kernel : KernelsHere()) {
    if (name == dsp::FilterSpanName(kernel)) return kernel;
  }
  return nullptr;
}

std::string KernelNamesHere() {
  std::string names;
  for (dsp::FilterSpanFn kernel : KernelsHere()) {
    if (!names.empty()) names += ", ";
    names += dsp::FilterSpanName(kernel);
  }
  return names;
}

}  // namespace livefir::file
