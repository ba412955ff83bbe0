// The audio device layer: the default input and output devices, driven with
// the ring of headers that the device workers keep.
//
// Each backend (ALSA and a sound server through libpulse on Linux,
// waveIn/waveOut on Windows, a fake for tests) keeps its devices in one file.
// A program links one library that defines OpenWaveIn and OpenWaveOut: on
// Linux the one that chooses between the sound server and ALSA at the run's
// first open (default_device.cpp), or ALSA alone (alsa_only_device.cpp); on
// Windows waveIn/waveOut; in tests the fake.
//
// Contract every backend keeps:
//  * Buffers are handed over with AddBuffer (input: to be filled; output: to
//    be played) and finished whole, in the order they were handed over.
//  * When a buffer is finished the device sets WHDR_DONE in its header, then
//    sets the device event given at open. One setting may stand for several
//    finished buffers. Apart from that, the device sets the event only to
//    report that it failed, and it marks itself failed (HasFailed) before.
//  * After Reset no buffer is at the device any more: every buffer that was
//    is marked done. Reset and the destructor never block for longer than it
//    takes the device to stop. A backend whose driver can get stuck in a
//    library call (a sound server that stopped answering) bounds the wait:
//    Reset then gives up, the device reports HasStalled, and its buffers
//    may still be in the driver's hands, so neither they nor the device may
//    be released any more; the program ends without releasing them.
//  * The destructor closes the device; it resets it first if needed.
//
// All operations except the constructor are called from one worker thread at
// a time (the worker's own thread while it runs, the main thread before and
// after), never concurrently.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>

#include "audio/wave_format.h"
#include "platform/kernel.h"

namespace livefir::audio {

class WaveDevice {
 public:
  virtual ~WaveDevice() = default;

  // The header may be handed over after this. A backend that needs no
  // preparation of its own keeps these two, which only check the contract.
  virtual void PrepareHeader(WAVEHDR& header) {
    assert(header.lpData != nullptr || header.dwBufferLength == 0);
    static_cast<void>(header);
  }
  // The header, which the device has finished, and its buffer belong to the
  // worker again.
  virtual void UnprepareHeader(WAVEHDR& header) {
    assert(header.IsDone());
    static_cast<void>(header);
  }
  // Input: the buffer waits to be filled after those added before it.
  // Output: the buffer is played after those written before it; output
  // begins with the first one, without a start call.
  virtual void AddBuffer(WAVEHDR& header) = 0;
  // Input: recording begins into the waiting buffers. Output: no effect.
  virtual void Start() = 0;
  // The device stops at once; every buffer still there is marked done.
  virtual void Reset() = 0;
  // True once the device has failed for good (for example, it was unplugged).
  // Any thread may ask.
  virtual bool HasFailed() const = 0;
  // True once a Reset gave up waiting for the device to stop (see above).
  // Any thread.
  virtual bool HasStalled() const { return false; }
  // Over- and underruns the device has recovered from so far. Any thread.
  virtual std::uint64_t XrunCount() const { return 0; }
};

// Opens the system's default input or output device for the format, naming
// deviceEvent as the event to set on every completion. blockBytes is the
// workers' block, the length of the buffers they will hand over (a whole
// number of frames, more than none); a backend sizes its own buffering and
// timing from it and never works one out for itself. Returns null when the
// device cannot be opened in that format. Main thread.
std::unique_ptr<WaveDevice> OpenWaveIn(const WAVEFORMATEX& format, std::uint32_t blockBytes,
                                       platform::Handle deviceEvent);
std::unique_ptr<WaveDevice> OpenWaveOut(const WAVEFORMATEX& format, std::uint32_t blockBytes,
                                        platform::Handle deviceEvent);

}  // namespace livefir::audio
