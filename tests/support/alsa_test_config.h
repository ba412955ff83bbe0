// The ALSA configuration under which the tests run the backend and the
// program without sound hardware: "default" is ALSA's file plugin both ways,
// over the device ALSA_TEST_SLAVE names: "null" (the default), which paces
// nothing, or "pulse", ALSA's pulse plugin on the server that
// ALSA_TEST_PULSE_SERVER names (else PULSE_SERVER). Naming the server here
// lets a paced test point PULSE_SERVER itself at nothing, so that the
// program's own look for a sound server finds none and it takes ALSA.
// Capture reads raw frames from ALSA_TEST_IN and playback writes what it is
// given to ALSA_TEST_OUT. The text is self-contained: alsa-lib reads only
// this file.
#pragma once

#include <string>
#include <string_view>

namespace livefir::test {

// What the file plugin's users choose differently.
struct AlsaFilePluginOptions {
  // The output file when ALSA_TEST_OUT is unset.
  std::string_view outputDefault = "alsa-out.raw";
  // "raw", or "wav" for a WAV file whose header the plugin completes when
  // the PCM is closed.
  std::string_view outputFormat = "raw";
  // Where the capture's copy of what it recorded goes: an ALSA value, a
  // quoted file name or a function call.
  std::string_view captureCopy = R"("/dev/null")";
};

inline std::string AlsaFilePluginConfig(const AlsaFilePluginOptions& options = {}) {
  std::string text = R"(pcm.!default {
    type asym
    playback.pcm {
        type file
        slave.pcm { @func concat strings [ "livefir_test_" { @func getenv vars [ ALSA_TEST_SLAVE ] default "null" } ] }
        file { @func getenv vars [ ALSA_TEST_OUT ] default ")";
  text += options.outputDefault;
  text += R"(" }
        format ")";
  text += options.outputFormat;
  text += R"("
    }
    capture.pcm {
        type file
        slave.pcm { @func concat strings [ "livefir_test_" { @func getenv vars [ ALSA_TEST_SLAVE ] default "null" } ] }
        file )";
  text += options.captureCopy;
  text += R"(
        infile { @func getenv vars [ ALSA_TEST_IN ] default "alsa-in.raw" }
    }
}
pcm.livefir_test_null { type null }
pcm.livefir_test_pulse {
    type pulse
    server { @func getenv vars [ ALSA_TEST_PULSE_SERVER PULSE_SERVER ] default "" }
}
)";
  return text;
}

}  // namespace livefir::test
