// The default devices on Linux: the sound server when one takes the
// connection without being started for us, else ALSA's PCM "default". The
// first open of the run chooses, and every later one takes the same backend,
// so that a run never has its input on one path and its output on another.
//
// The choice follows what the user's session runs, as libpulse finds it (the
// PULSE_SERVER variable, client.conf, the runtime folder's socket); the
// program adds no setting of its own. A server that takes the connection but
// cannot give the device, or does not answer in time, is the device's open
// failure: falling back to ALSA then would only reach the same server through
// its ALSA plug-in (which waits on it with no bound of ours), or a card it
// holds.
#include "audio/backends.h"
#include "audio/wave_device.h"

namespace livefir::audio {

namespace {

enum class Backend { kUnchosen, kSoundServer, kAlsa };

Backend chosen = Backend::kUnchosen;  // main thread only, as the opens are

using PulseOpen = PulseOpenResult (*)(const WAVEFORMATEX&, std::uint32_t, platform::Handle);
using AlsaOpen = std::unique_ptr<WaveDevice> (*)(const WAVEFORMATEX&, std::uint32_t,
                                                 platform::Handle);

std::unique_ptr<WaveDevice> OpenDefault(PulseOpen openPulse, AlsaOpen openAlsa,
                                        const WAVEFORMATEX& format, std::uint32_t blockBytes,
                                        platform::Handle deviceEvent) {
  switch (chosen) {
    case Backend::kSoundServer:
      return openPulse(format, blockBytes, deviceEvent).device;
    case Backend::kAlsa:
      return openAlsa(format, blockBytes, deviceEvent);
    case Backend::kUnchosen:
      break;
  }
  PulseOpenResult pulse = openPulse(format, blockBytes, deviceEvent);
  chosen = pulse.serverReachable ? Backend::kSoundServer : Backend::kAlsa;
  if (pulse.serverReachable) return std::move(pulse.device);
  return openAlsa(format, blockBytes, deviceEvent);
}

}  // namespace

std::unique_ptr<WaveDevice> OpenWaveIn(const WAVEFORMATEX& format, std::uint32_t blockBytes,
                                       platform::Handle deviceEvent) {
  return OpenDefault(&OpenPulseWaveIn, &OpenAlsaWaveIn, format, blockBytes, deviceEvent);
}

std::unique_ptr<WaveDevice> OpenWaveOut(const WAVEFORMATEX& format, std::uint32_t blockBytes,
                                        platform::Handle deviceEvent) {
  return OpenDefault(&OpenPulseWaveOut, &OpenAlsaWaveOut, format, blockBytes, deviceEvent);
}

void ForgetBackendChoiceForTesting() { chosen = Backend::kUnchosen; }

}  // namespace livefir::audio
