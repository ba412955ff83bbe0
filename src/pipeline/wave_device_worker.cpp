#include "pipeline/wave_device_worker.h"

#include "pipeline/stop_signal.h"

namespace livefir::pipeline {

using audio::WAVEFORMATEX;
using audio::WAVEHDR;
using platform::AllocZeroed;
using platform::CloseHandle;
using platform::CreateEvent;
using platform::FreeZeroed;
using platform::kWaitFailed;
using platform::kWaitTimeout;
using platform::ResetEvent;
using platform::Timeout;
using platform::WaitAny;
using platform::WaitOne;

void WaveDeviceWorker::AddDeviceCountsTo(RunCounts& counts,
                                         std::uint32_t RunCounts::*failures) const {
  if (device != nullptr) counts.recoveredXruns += device->XrunCount();
  if (deviceFailed) ++(counts.*failures);
}

WaveDeviceWorker::WaveDeviceWorker(const WAVEFORMATEX& format, std::uint32_t blockBytes,
                                   std::uint32_t headerCount, std::uint32_t queueDepth)
    : format(format),
      blockBytes(blockBytes),
      headerCount(headerCount),
      queueDepth(queueDepth),
      queue(blockBytes, queueDepth) {
  if (!queue.Usable()) stopSignal.Set();
  if (stopSignal.IsSet()) return;
  headers = static_cast<WAVEHDR*>(AllocZeroed(sizeof(WAVEHDR) * headerCount));
  handOverOrder = static_cast<std::uint32_t*>(AllocZeroed(sizeof(std::uint32_t) * headerCount));
  if (headers == nullptr || handOverOrder == nullptr) {
    stopSignal.Set();
    return;
  }
  for (std::uint32_t i = 0; i < headerCount; ++i) {
    headers[i].lpData = static_cast<char*>(AllocZeroed(blockBytes));
    headers[i].dwBufferLength = blockBytes;
    if (headers[i].lpData == nullptr) stopSignal.Set();
  }
  deviceEvent = CreateEvent(false);
  if (deviceEvent == nullptr) stopSignal.Set();
  waitSet[0] = stopSignal.Handle();
  waitSet[1] = quitEvent;
  waitSet[2] = deviceEvent;
}

WaveDeviceWorker::~WaveDeviceWorker() {
  if (device != nullptr) {
    device->Reset();
    device.reset();
  }
  CloseHandle(deviceEvent);
  if (headers != nullptr) {
    for (std::uint32_t i = 0; i < headerCount; ++i) FreeZeroed(headers[i].lpData);
    FreeZeroed(headers);
  }
  FreeZeroed(handOverOrder);
}

void WaveDeviceWorker::Submit(std::uint32_t index, std::uint32_t rearm) {
  WAVEHDR& header = headers[index];
  header.ClearForHandOver();
  device->PrepareHeader(header);
  if (rearm != 0) ResetEvent(deviceEvent);
  if (atDevice < headerCount) handOverOrder[atDevice++] = index;
  device->AddBuffer(header);
}

int WaveDeviceWorker::TakeDone() {
  // The first position below end, in hand-over order, whose header is done.
  const auto firstDone = [this](std::uint32_t end) {
    std::uint32_t position = 0;
    while (position < end && !headers[handOverOrder[position]].IsDone()) ++position;
    return position;
  };
  std::uint32_t found = firstDone(atDevice);
  if (found == atDevice) return -1;
  // The flags are read one after another while the device goes on finishing
  // buffers: a header handed over before the one found may have been looked
  // at just before the device finished it. The device finishes in hand-over
  // order, so such a header shows done now that a later one does; taking
  // the later one would queue its block ahead of the earlier one.
  found = firstDone(found);
  const std::uint32_t index = handOverOrder[found];
  for (std::uint32_t later = found + 1; later < atDevice; ++later) {
    handOverOrder[later - 1] = handOverOrder[later];
  }
  --atDevice;
  return static_cast<int>(index);
}

int WaveDeviceWorker::WaitDoneHeader(std::uint32_t& rearm) {
  rearm = 1;
  if (WaitOne(deviceEvent, Timeout::kZero) == kWaitTimeout) {
    const int index = TakeDone();
    if (index >= 0) {
      rearm = 0;
      return index;
    }
  }
  for (;;) {
    // The device marks itself failed before it sets the event, so a failure
    // is never missed, even when its notification was reset together with a
    // completion. Buffers it finished before failing are still delivered.
    if (device != nullptr && device->HasFailed()) {
      const int index = TakeDone();
      if (index >= 0) return index;
      deviceFailed = true;
      stopSignal.Set();
      return -1;
    }
    const int signalled = WaitAny(waitSet, 3);
    if (signalled == 0 || signalled == 1) return -1;
    if (signalled == kWaitFailed) return -1;  // this thread is being ended
    ResetEvent(deviceEvent);
    const int index = TakeDone();
    if (index >= 0) return index;
    // No header is done: either the device failed (seen at the top of the
    // loop), or this was the notification of a header that an earlier call
    // found without waiting. Neither ends the stream by itself.
  }
}

}  // namespace livefir::pipeline
