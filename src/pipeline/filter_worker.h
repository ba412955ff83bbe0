// The middle stage of the pipeline: takes blocks from the capture worker's
// queue, filters every channel with the fixed FIR filter in integer
// arithmetic, and puts the filtered blocks into the playback worker's queue.
#pragma once

#include <cstdint>

#include "audio/wave_format.h"
#include "dsp/filter_kernel.h"
#include "pipeline/wave_device_worker.h"
#include "pipeline/worker_thread.h"

namespace livefir::pipeline {

class FilterWorker : public WorkerThread {
 public:
  // Main thread. Copies the format and allocates the two-block input window
  // and the output block, whatever the state of the stop signal. A sample
  // width other than 16 bits, or a block size the filter cannot take (not
  // whole stereo frames, or shorter than the filter), prints a one-line
  // diagnostic and sets the stop signal. The two device workers are used
  // only through their queues and are not owned; they must outlive the
  // filter's thread.
  FilterWorker(const audio::WAVEFORMATEX& format, std::uint32_t blockBytes,
               WaveDeviceWorker* captureWorker, WaveDeviceWorker* playbackWorker);
  // Main thread, after the thread has ended or was never started.
  ~FilterWorker() override;

  // Main thread, once the thread has ended or when it was never started: the
  // samples the thread computed and, of those, the ones it clamped.
  void AddCountsTo(RunCounts& counts) const override;

 protected:
  // The worker's thread: fills the scaled coefficients, then makes passes of
  // blockBytes / 4 sampling periods each, testing the stop signal and then
  // its quit event before every pass. On the way out it releases a capture
  // thread waiting in Put on a full queue and a playback thread waiting in
  // Get on an empty one, and abandons both queues.
  void Run() override;

 private:
  // One pass; false when a queue operation failed (the peer has gone for
  // good, or this thread is being ended).
  bool Pass();
  // Makes sure the current input block has unconsumed samples, first sliding
  // the window and getting the next block when it is used up.
  bool NextInput();
  // Makes sure the output block has room, first handing over the full block.
  bool Emit();

  audio::WAVEFORMATEX format;
  std::uint32_t blockBytes;
  WaveDeviceWorker* captureWorker;
  WaveDeviceWorker* playbackWorker;
  // Two blocks: slots [0, blockSamples) the previous input block, slots
  // [blockSamples, blockBytes) the current one.
  std::int16_t* history = nullptr;
  // The next slot of the current block not yet consumed; starts at
  // blockBytes ("used up"), so that the first pass fetches a block.
  std::uint32_t historyPos;
  std::int16_t* output = nullptr;
  // Samples placed in output since it was last handed over.
  std::uint32_t outputPos = 0;
  std::uint32_t blockSamples;
  dsp::FilterSpanFn filterSpan;
  // Counted by the filter thread as it goes, with no formatting on the way;
  // read by the main thread once that thread has ended.
  std::uint64_t filteredSamples = 0;
  std::uint64_t clampedSamples = 0;
};

}  // namespace livefir::pipeline
