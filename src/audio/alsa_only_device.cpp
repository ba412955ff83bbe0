// The default devices as ALSA's PCM "default" alone, without a look for a
// sound server: for the ALSA backend's own tests, and for programs that want
// ALSA whatever the session runs.
#include "audio/backends.h"
#include "audio/wave_device.h"

namespace livefir::audio {

std::unique_ptr<WaveDevice> OpenWaveIn(const WAVEFORMATEX& format, std::uint32_t blockBytes,
                                       platform::Handle deviceEvent) {
  return OpenAlsaWaveIn(format, blockBytes, deviceEvent);
}

std::unique_ptr<WaveDevice> OpenWaveOut(const WAVEFORMATEX& format, std::uint32_t blockBytes,
                                        platform::Handle deviceEvent) {
  return OpenAlsaWaveOut(format, blockBytes, deviceEvent);
}

}  // namespace livefir::audio
