# shellcheck shell=bash
# Devices that need no sound card, for the tests and the demo: ALSA's file
# plugin as the default PCM both ways. Source this file; it only defines
# functions. The C++ tests write their configuration through it too
# (tests/support/alsa_test_config.h), so that it is written once.

# write_file_devices_config FILE: a self-contained ALSA configuration (alsa-lib
# reads only this file) whose default PCM reads raw audio from $ALSA_TEST_IN
# and records what is played into $ALSA_TEST_OUT, over $ALSA_TEST_SLAVE:
# "null" (the default) runs as fast as the program goes, "pulse" at the pace
# of ALSA's pulse plugin on the server that $ALSA_TEST_PULSE_SERVER names
# (else $PULSE_SERVER; a paced private server, tools/lib/sound-servers.sh).
# Naming the server here lets PULSE_SERVER itself point at nothing
# (pin_alsa), so that livefir finds no sound server of its own and takes
# ALSA. What a user may choose beside: $ALSA_TEST_OUT_FORMAT, "raw" (the
# default) or "wav" (a WAV file whose header the plugin completes when the PCM
# is closed); $ALSA_TEST_CAPTURE_COPY, where the capture's copy of what it
# recorded goes: a file (default /dev/null) or "|COMMAND".
write_file_devices_config() {
  cat >"$1" <<'CONF'
pcm.!default {
    type asym
    playback.pcm {
        type file
        slave.pcm { @func concat strings [ "livefir_test_" { @func getenv vars [ ALSA_TEST_SLAVE ] default "null" } ] }
        file { @func getenv vars [ ALSA_TEST_OUT ] default "alsa-out.raw" }
        format { @func getenv vars [ ALSA_TEST_OUT_FORMAT ] default "raw" }
    }
    capture.pcm {
        type file
        slave.pcm { @func concat strings [ "livefir_test_" { @func getenv vars [ ALSA_TEST_SLAVE ] default "null" } ] }
        file { @func getenv vars [ ALSA_TEST_CAPTURE_COPY ] default "/dev/null" }
        infile { @func getenv vars [ ALSA_TEST_IN ] default "alsa-in.raw" }
    }
}
pcm.livefir_test_null { type null }
pcm.livefir_test_pulse {
    type pulse
    server { @func getenv vars [ ALSA_TEST_PULSE_SERVER PULSE_SERVER ] default "" }
}
CONF
}
