// The default devices on Linux, chosen at each open: the sound server when
// one answers without being started for us, else ALSA's PCM "default".
//
// The choice follows what the user's session runs, as libpulse finds it (the
// PULSE_SERVER variable, client.conf, the runtime folder's socket); the
// program adds no setting of its own. A server that answers but cannot give
// the device is the device's open failure: falling back to ALSA then would
// only reach the same server through its ALSA plugin, or a card it holds.
#include "audio/backends.h"
#include "audio/wave_device.h"

namespace livefir::audio {

std::unique_ptr<WaveDevice> OpenWaveIn(const WAVEFORMATEX& format, platform::Handle deviceEvent) {
  PulseOpenResult pulse = OpenPulseWaveIn(format, deviceEvent);
  if (pulse.serverReachable) return std::move(pulse.device);
  return OpenAlsaWaveIn(format, deviceEvent);
}

std::unique_ptr<WaveDevice> OpenWaveOut(const WAVEFORMATEX& format, platform::Handle deviceEvent) {
  PulseOpenResult pulse = OpenPulseWaveOut(format, deviceEvent);
  if (pulse.serverReachable) return std::move(pulse.device);
  return OpenAlsaWaveOut(format, deviceEvent);
}

}  // namespace livefir::audio
