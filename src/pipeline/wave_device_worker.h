// The common base of the capture and playback workers: a worker thread with a
// copy of the stream format, a ring of wave headers with their buffers, a
// device event, and the worker's block queue.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/wave_device.h"
#include "audio/wave_format.h"
#include "pipeline/block_queue.h"
#include "pipeline/worker_thread.h"

namespace livefir::pipeline {

class WaveDeviceWorker : public WorkerThread {
 public:
  // Main thread, after the thread has ended: resets and closes the device,
  // then releases the headers, their buffers and the queue.
  ~WaveDeviceWorker() override;

  // The worker's queue. The filter thread uses it; it exists even when the
  // stop signal was set at construction.
  BlockQueue& Queue() { return queue; }

  // The device did not stop when the worker reset it.
  bool Stalled() const override { return device != nullptr && device->HasStalled(); }

 protected:
  // Main thread. Builds the queue whatever the state of the stop signal;
  // unless the stop signal is set, also the header ring (each header with its
  // own zero-filled buffer of blockBytes bytes), the device event and the
  // wait set {stop signal, quit event, device event}.
  WaveDeviceWorker(const audio::WAVEFORMATEX& format, std::uint32_t blockBytes,
                   std::uint32_t headerCount, std::uint32_t queueDepth);

  // The worker's own thread, only on a complete worker. Waits until the
  // device has finished a header or the worker has to stop. Returns the index
  // of the done header that was handed to the device first, or -1 when the
  // stop signal or the quit event ended the wait, when the device failed
  // (the stop signal is then set), or when this thread is being ended.
  // rearm is 0 when the header was found without waiting for the device
  // event, else 1; the caller passes it on to Submit.
  int WaitDoneHeader(std::uint32_t& rearm);

  // The worker's own thread: clears the header's fields but lpData and
  // dwBufferLength (so it is no longer done), prepares it and hands it to the
  // device. With rearm set, resets the device event before the hand-over.
  void Submit(std::uint32_t index, std::uint32_t rearm);

  // Main thread, from the derived AddCountsTo, once the thread has ended or
  // when it was never started: adds the xruns the device recovered from, and
  // counts the device in the failures field if its failure ended the stream.
  void AddDeviceCountsTo(RunCounts& counts, std::uint32_t RunCounts::*failures) const;

  audio::WAVEFORMATEX format;
  std::uint32_t blockBytes;
  std::uint32_t headerCount;
  std::uint32_t queueDepth;
  audio::WAVEHDR* headers = nullptr;
  platform::Handle deviceEvent = nullptr;
  platform::Handle waitSet[3] = {};
  BlockQueue queue;
  // The open device; the derived constructor opens it (null when skipped or
  // failed). The device layer is the same for both directions.
  std::unique_ptr<audio::WaveDevice> device;

 private:
  // Takes the first done header in hand-over order off the list of headers
  // at the device and returns its index, or returns -1.
  int TakeDone();

  // The indices of the headers at the device, oldest hand-over first. The
  // device finishes them in that order, so they are taken in that order too:
  // taking the lowest index first would reorder blocks once the ring has
  // wrapped and the worker has fallen behind.
  std::uint32_t* handOverOrder = nullptr;
  std::uint32_t atDevice = 0;
  // Set by the worker's thread when a device failure ended the stream; read
  // by the main thread once that thread has ended.
  bool deviceFailed = false;
};

}  // namespace livefir::pipeline
