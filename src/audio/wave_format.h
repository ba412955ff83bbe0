// The records that pass between the device workers and the audio device layer.
//
// They carry the fields and meanings of the waveform-audio records the design
// is written against, defined here so that the workers are the same code on
// every platform.
#pragma once

#include <atomic>
#include <cstdint>

namespace livefir::audio {

inline constexpr std::uint16_t WAVE_FORMAT_PCM = 1;

// Stream format: the 18 bytes from wFormatTag to cbSize, without padding.
#pragma pack(push, 1)
struct WAVEFORMATEX {
  std::uint16_t wFormatTag;
  std::uint16_t nChannels;
  std::uint32_t nSamplesPerSec;
  std::uint32_t nAvgBytesPerSec;
  std::uint16_t nBlockAlign;
  std::uint16_t wBitsPerSample;
  std::uint16_t cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);

// Set in dwFlags by the device when it has finished the buffer.
inline constexpr std::uint32_t WHDR_DONE = 1;

// One buffer at the device. lpData and dwBufferLength are fixed for the
// header's life. dwFlags is the one field that the device and the worker
// thread touch concurrently: the device stores WHDR_DONE with release order
// after it has finished with the buffer, and the worker loads it with acquire
// order before it touches the buffer.
struct WAVEHDR {
  char* lpData;
  std::uint32_t dwBufferLength;
  std::uint32_t dwBytesRecorded;
  std::uintptr_t dwUser;
  std::atomic<std::uint32_t> dwFlags;
  std::uint32_t dwLoops;
  WAVEHDR* lpNext;
  std::uintptr_t reserved;

  // Worker side, before every hand-over of a header that belongs to it:
  // clears what the device may have written the last time (lpData and
  // dwBufferLength stay).
  void ClearForHandOver() {
    dwBytesRecorded = 0;
    dwUser = 0;
    dwFlags.store(0, std::memory_order_relaxed);
    dwLoops = 0;
    lpNext = nullptr;
    reserved = 0;
  }
  bool IsDone() const { return (dwFlags.load(std::memory_order_acquire) & WHDR_DONE) != 0; }
  // Device side: the buffer is finished and belongs to the worker again.
  void MarkDone() { dwFlags.fetch_or(WHDR_DONE, std::memory_order_release); }
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

}  // namespace livefir::audio
