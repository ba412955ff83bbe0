// The live filter applied to a recording that is read in chunks: the same
// kernels, the same arithmetic, with the filter state carried from one chunk
// to the next, so that the output does not depend on where the chunks split.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dsp/filter_kernel.h"

namespace livefir::file {

// The history a channel's filter needs: the 100 samples before the newest.
inline constexpr std::size_t kHistoryFrames = 100;

// Filters one interleaved stream of 1 or 2 channels that starts from silence,
// chunk by chunk. Output slot i is what the live filter computes for slot i
// of the same stream: the stream's channel i % channels, filtered with the
// 101 scaled taps, with zeros before the first sample. The caller reads each
// chunk straight into InputArea() and then calls Filter.
//
// A chunk may be shared out among helper threads: every output sample
// depends on the input only, so slices of a chunk are filtered
// independently, each by the same kernel, and the result is the same as on
// one thread.
//
// One object per stream; every member is for the one thread that created
// it (the helpers are internal). Allocates and starts its helpers only in
// the constructor.
class ChunkedFilter {
 public:
  // channels is 1 or 2; chunkFrames (at least 1) bounds every chunk. kernel
  // is one of the FilterSpanFn kernels; FillScaledCoefficients must have run
  // before the first Filter. threads (at least 1) is how many threads filter
  // a large chunk, the caller's included; when the system cannot start that
  // many, fewer do.
  ChunkedFilter(unsigned channels, std::size_t chunkFrames, dsp::FilterSpanFn kernel,
                unsigned threads = 1);
  // Stops and joins the helpers.
  ~ChunkedFilter();
  ChunkedFilter(const ChunkedFilter&) = delete;
  ChunkedFilter& operator=(const ChunkedFilter&) = delete;

  // Where the next chunk goes: room for chunkFrames frames. Valid until the
  // next Filter call (which overwrites the history in front of it).
  std::int16_t* InputArea();
  std::size_t ChunkFrames() const { return chunkFrames; }

  // Filters the `frames` frames (at most chunkFrames) now in InputArea() and
  // writes frames * channels samples to out, which must not overlap the
  // input area. Then keeps the newest 100 frames as history for the next
  // chunk. frames may be 0 (nothing happens). Blocks until every slice is
  // done.
  void Filter(std::size_t frames, std::int16_t* out);

  // Output samples written so far (all channels), and how many of them the
  // clamp to the 16-bit range changed.
  std::uint64_t FilteredSamples() const { return filteredSamples; }
  std::uint64_t ClampedSamples() const { return clampedSamples; }

 private:
  // Filters slice `index` of `sliceCount` of the current chunk.
  void FilterSlice(unsigned index, unsigned sliceCount);
  void HelperLoop(unsigned index);

  const std::size_t channels;
  const std::size_t chunkFrames;
  const dsp::FilterSpanFn kernel;
  // kHistoryFrames frames of history (zeros at first), then the chunk.
  std::vector<std::int16_t> window;

  // The chunk being filtered; written by the owner before it wakes the
  // helpers, read by them until they report done.
  std::size_t chunkSlots = 0;
  std::int16_t* chunkOut = nullptr;
  // Per slice, the clamped outputs of the current chunk: each written by the
  // thread that filters the slice, read by the owner once all are done.
  std::vector<std::size_t> sliceClamped;
  std::uint64_t filteredSamples = 0;
  std::uint64_t clampedSamples = 0;

  std::mutex mutex;
  // Threads that filter a large chunk: the helpers and the owner. Set
  // before the helpers read it.
  unsigned slices = 1;
  std::condition_variable work;      // a new chunk, or quitting
  std::condition_variable finished;  // a helper finished its slice
  std::uint64_t chunkNumber = 0;     // guarded by mutex
  unsigned helpersBusy = 0;          // guarded by mutex
  bool quitting = false;             // guarded by mutex
  std::vector<std::thread> helpers;
};

// The kernel named name ("reference", "sse2", "avx2", "avx512bw",
// "avx512vnni": FilterSpanName's names), or null when there is none of that
// name or this CPU cannot run it. Any thread.
dsp::FilterSpanFn KernelNamed(const std::string& name);

// The names KernelNamed accepts on this machine, comma-separated.
std::string KernelNamesHere();

}  // namespace livefir::file
