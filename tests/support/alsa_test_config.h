// The ALSA configuration under which the tests run the backend and the
// program without sound hardware: "default" is ALSA's file plugin both ways,
// as write_file_devices_config in tools/lib/test-devices.sh writes it (the
// demo's too): the settings it reads (ALSA_TEST_IN, ALSA_TEST_OUT,
// ALSA_TEST_SLAVE, ALSA_TEST_PULSE_SERVER, ALSA_TEST_OUT_FORMAT,
// ALSA_TEST_CAPTURE_COPY) are described there. The text is self-contained:
// alsa-lib reads only this file.
#pragma once

#include <string>

namespace livefir::test {

// The configuration's text, from the shell library, which runs once per
// process; aborts with a message when it cannot be run. Any thread.
const std::string& AlsaFilePluginConfig();

}  // namespace livefir::test
