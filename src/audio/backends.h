// The Linux backends behind wave_device.h, for the file that chooses between
// them (default_device.cpp) and for their own tests.
//
// Each opens one direction of the system's default device on its own
// system: ALSA's PCM "default", or the default source or sink of a sound
// server that speaks the PulseAudio protocol (PulseAudio itself, or PipeWire
// through pipewire-pulse). Main thread, like OpenWaveIn and OpenWaveOut.
#pragma once

#include <memory>

#include "audio/wave_device.h"

namespace livefir::audio {

std::unique_ptr<WaveDevice> OpenAlsaWaveIn(const WAVEFORMATEX& format,
                                           platform::Handle deviceEvent);
std::unique_ptr<WaveDevice> OpenAlsaWaveOut(const WAVEFORMATEX& format,
                                            platform::Handle deviceEvent);

// What an attempt on the sound server came to.
struct PulseOpenResult {
  // False when no server answered (none runs, none may be started on our
  // behalf, or it did not complete the handshake in time): the caller is free
  // to try another backend.
  bool serverReachable = false;
  // Null when the device could not be opened; with a server reachable, that
  // is the open failure of the default device (no source, no sink, a format
  // the server refuses, a server that stalled).
  std::unique_ptr<WaveDevice> device;
};

PulseOpenResult OpenPulseWaveIn(const WAVEFORMATEX& format, platform::Handle deviceEvent);
PulseOpenResult OpenPulseWaveOut(const WAVEFORMATEX& format, platform::Handle deviceEvent);

}  // namespace livefir::audio
