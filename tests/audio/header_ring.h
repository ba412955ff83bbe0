// The wave headers with their own buffers that the backends' tests hand to a
// device, as a device worker keeps them.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/wave_device.h"
#include "platform/kernel.h"

namespace livefir::test {

class HeaderRing {
 public:
  // One header per length, each with a zeroed buffer of that many bytes.
  explicit HeaderRing(const std::vector<std::uint32_t>& lengths)
      : headers(lengths.size()), buffers(lengths.size()) {
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      buffers[i].assign(lengths[i], 0);
      headers[i].lpData = buffers[i].data();
      headers[i].dwBufferLength = lengths[i];
      headers[i].ClearForHandOver();
    }
  }
  HeaderRing(std::size_t count, std::uint32_t length)
      : HeaderRing(std::vector<std::uint32_t>(count, length)) {}

  std::size_t size() const { return headers.size(); }
  audio::WAVEHDR& operator[](std::size_t i) { return headers[i]; }
  // The test may replace a buffer's contents (of the same length) before it
  // hands the header over.
  std::vector<char>& Buffer(std::size_t i) { return buffers[i]; }

  // Hands header i over as a worker does: cleared, pointed at its buffer,
  // prepared, added.
  void Submit(audio::WaveDevice& device, std::size_t i) {
    audio::WAVEHDR& header = headers[i];
    header.lpData = buffers[i].data();
    header.ClearForHandOver();
    device.PrepareHeader(header);
    device.AddBuffer(header);
  }
  void SubmitAll(audio::WaveDevice& device) {
    for (std::size_t i = 0; i < size(); ++i) Submit(device, i);
  }
  void UnprepareAll(audio::WaveDevice& device) {
    for (audio::WAVEHDR& header : headers) device.UnprepareHeader(header);
  }

  std::size_t DoneCount() const {
    std::size_t done = 0;
    for (const audio::WAVEHDR& header : headers) {
      if (header.IsDone()) ++done;
    }
    return done;
  }
  // The done headers form a prefix of those handed over together: the device
  // finishes them in the order added. Read from the newest back, while the
  // device may still be finishing more: a header found done then vouches for
  // every older one (its mark came first), whereas reading oldest first
  // could find an older header not yet done and a newer one done since.
  bool DonePrefix() const {
    std::size_t i = headers.size();
    while (i > 0 && !headers[i - 1].IsDone()) --i;
    while (i > 0 && headers[i - 1].IsDone()) --i;
    return i == 0;
  }

  // Checks, straight after Reset, what it promises of the headers handed
  // over: each is done and the device event set; with nothingRecorded (a
  // capture that never started), no header holds a recorded byte.
  void ExpectReturnedByReset(platform::Handle deviceEvent, bool nothingRecorded) const {
    EXPECT_EQ(DoneCount(), size()) << "a buffer is still at the device";
    EXPECT_EQ(platform::WaitOne(deviceEvent, platform::Timeout::kZero), 0)
        << "the reset was not signalled";
    if (!nothingRecorded) return;
    for (std::size_t i = 0; i < size(); ++i) {
      EXPECT_EQ(headers[i].dwBytesRecorded, 0U) << "buffer " << i;
    }
  }

 private:
  std::vector<audio::WAVEHDR> headers;
  std::vector<std::vector<char>> buffers;
};

}  // namespace livefir::test
