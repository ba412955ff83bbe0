// The Linux backends behind wave_device.h, for the file that chooses between
// them (default_device.cpp) and for their own tests.
//
// Each opens one direction of the system's default device on its own
// system: ALSA's PCM "default", or the default source or sink of a sound
// server that speaks the PulseAudio protocol (PulseAudio itself, or PipeWire
// through pipewire-pulse). Main thread; the arguments are those of OpenWaveIn
// and OpenWaveOut.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/wave_device.h"

namespace livefir::audio {

std::unique_ptr<WaveDevice> OpenAlsaWaveIn(const WAVEFORMATEX& format, std::uint32_t blockBytes,
                                           platform::Handle deviceEvent);
std::unique_ptr<WaveDevice> OpenAlsaWaveOut(const WAVEFORMATEX& format, std::uint32_t blockBytes,
                                            platform::Handle deviceEvent);

// What an attempt on the sound server came to.
struct PulseOpenResult {
  // False when no server took the connection (no server configured, no
  // socket, the connection refused, none may be started on our behalf): the
  // caller is free to try another backend. True once a server has taken it,
  // even if it then did not complete the handshake in time (a server stopped
  // or still starting): ALSA's default would only lead to the same server
  // through its plug-in, and wait there with no bound of ours.
  bool serverReachable = false;
  // Null when the device could not be opened; with a server reachable, that
  // is the open failure of the default device (no source, no sink, a format
  // the server refuses, a server that stalled).
  std::unique_ptr<WaveDevice> device;
};

// The handshake waits at most 4 s, the stream's set-up at most 2 s.
PulseOpenResult OpenPulseWaveIn(const WAVEFORMATEX& format, std::uint32_t blockBytes,
                                platform::Handle deviceEvent);
PulseOpenResult OpenPulseWaveOut(const WAVEFORMATEX& format, std::uint32_t blockBytes,
                                 platform::Handle deviceEvent);

// The backend OpenWaveIn and OpenWaveOut take (default_device.cpp) is chosen
// by the first open of the run and kept for every later one. Tests only, main
// thread, with no device open: the next open chooses again.
void ForgetBackendChoiceForTesting();

}  // namespace livefir::audio
