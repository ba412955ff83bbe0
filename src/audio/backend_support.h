// What the backends share: the one encoding the workers move, and the list of
// waiting buffers that a backend which queues the workers' headers itself
// (ALSA, libpulse) keeps.
//
// Nothing here allocates, formats or logs: the list is linked through the
// headers' own lpNext fields, so that queuing on the streaming path costs a
// few stores.
#pragma once

#include <cassert>
#include <cstdint>

#include "audio/wave_format.h"

namespace livefir::audio {

// 16-bit integer PCM: the only encoding the workers move. Any thread.
constexpr bool IsPcm16(const WAVEFORMATEX& format) {
  return format.wFormatTag == WAVE_FORMAT_PCM && format.wBitsPerSample == 16;
}

// 16-bit PCM whose frame size and byte rate agree with its channels and
// rate, as the backends that compute with them require. Any thread.
constexpr bool IsWellFormedPcm16(const WAVEFORMATEX& format) {
  if (!IsPcm16(format) || format.nChannels == 0 || format.nSamplesPerSec == 0) return false;
  const std::uint32_t frameBytes = format.nChannels * 2U;
  return format.nBlockAlign == frameBytes &&
         format.nAvgBytesPerSec == format.nSamplesPerSec * frameBytes;
}

// True when bytes is a block the open may be given: whole frames, more than
// none. Any thread.
constexpr bool IsWholeBlock(const WAVEFORMATEX& format, std::uint32_t bytes) {
  return format.nBlockAlign != 0 && bytes > 0 && bytes % format.nBlockAlign == 0;
}

// The waiting buffers, oldest first, as head and tail of a list linked
// through lpNext (null at the tail). Both functions are called by whichever
// thread holds the lock that guards head and tail.

// Puts the header, which is not at the device yet, at the tail.
inline void AppendHeader(WAVEHDR*& head, WAVEHDR*& tail, WAVEHDR& header) {
  assert(&header != tail && !header.IsDone());
  header.lpNext = nullptr;
  if (tail == nullptr) {
    head = &header;
  } else {
    tail->lpNext = &header;
  }
  tail = &header;
}

// Takes the oldest header off the list, which is not empty.
inline WAVEHDR* PopHeader(WAVEHDR*& head, WAVEHDR*& tail) {
  WAVEHDR* const header = head;
  head = header->lpNext;
  if (head == nullptr) tail = nullptr;
  return header;
}

}  // namespace livefir::audio
