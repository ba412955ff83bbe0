// The live filter applied to a recording that can be read anywhere: the
// frames are split into parts, and each part is read, filtered and written
// on its own, by whichever thread takes it, with the frames before it as its
// filter's history. Every output sample depends on the input only, so the
// output is the same, bit for bit, as filtering the whole stream front to
// back (ChunkedFilter), however the parts fall.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dsp/filter_kernel.h"

namespace livefir::file {

// Reads the frames of the parts that one thread filters: opened by that
// thread at its first part, and used and destroyed by it alone.
class PartReader {
 public:
  virtual ~PartReader() = default;
  // Positions the reader so that the next Read starts at frame `frame`.
  // False, with the reason, when it cannot.
  virtual bool Seek(std::uint64_t frame, std::string& error) = 0;
  // Reads exactly `frames` frames, interleaved, into samples. False, with
  // the reason, when reading fails or the frames are not there.
  virtual bool Read(std::int16_t* samples, std::size_t frames, std::string& error) = 0;
};

struct PartedJob {
  // 1 or 2.
  unsigned channels = 1;
  // The frames to filter; the output has as many.
  std::uint64_t frames = 0;
  // One of the FilterSpanFn kernels; FillScaledCoefficients must have run.
  dsp::FilterSpanFn kernel = nullptr;
  // How many parts the frames are split into (at least 1): part p holds
  // frames [frames * p / parts, frames * (p + 1) / parts), so parts may be
  // empty when there are fewer frames than parts.
  unsigned parts = 1;
  // How many threads filter the parts, the caller's included (at least 1).
  // Each thread takes the next part not yet taken until none is left, so
  // with more parts than threads a thread that the system runs less often
  // takes fewer. When the system cannot start that many, fewer do; with
  // none but the caller's, the caller filters every part.
  unsigned threads = 1;
  // The frames each thread reads, filters and writes at a time (at least
  // 1); with the history, what bounds a thread's memory.
  std::size_t chunkFrames = 65536;
  // Opens a reader of the input; null, with the reason, when it cannot. Called by the filtering
  // threads, concurrently.
  std::function<std::unique_ptr<PartReader>(std::string& error)> openReader;
  // Writes `frames` filtered frames that belong at frame `frame` of the
  // output; false, with the reason, when that fails. Called by the
  // filtering threads, concurrently, always for frames no other call
  // writes. The samples are the function's until it returns: it may change
  // them (to put them in the byte order of the file).
  std::function<bool(std::uint64_t frame, std::int16_t* samples, std::size_t frames,
                     std::string& error)>
      write;
  // Called on the caller's thread alone, after each of its chunks, with the
  // frames that all threads together have filtered so far. May be empty.
  std::function<void(std::uint64_t doneFrames)> progress;
};

struct PartedResult {
  enum class Failure { kNone, kRead, kWrite };
  // The first failure; after it, every thread stops at its next chunk.
  Failure failure = Failure::kNone;
  std::string reason;
  // Output samples written (all channels), and how many of them the clamp
  // to the 16-bit range changed, summed over the parts.
  std::uint64_t filteredSamples = 0;
  std::uint64_t clampedSamples = 0;
  // The threads that filtered, the caller's included.
  unsigned threads = 0;
};

// Filters job.frames frames in job.parts parts, on up to job.threads threads,
// and returns once every thread has ended. Part p's filter starts from the
// 100 frames before the part (from silence, where there are fewer), so
// output frame i is what the live filter computes for frame i of the whole
// stream. Each thread allocates its own buffers: (100 + chunkFrames) frames
// of input and chunkFrames frames of output. For the thread that owns the
// job; the others are internal.
PartedResult FilterInParts(const PartedJob& job);

}  // namespace livefir::file
