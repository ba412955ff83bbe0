# Devices that need no sound card, for the demo: ALSA's file plugin as the
# default PCM both ways, and a private PulseAudio daemon that paces it in
# real time. Source this file; it only defines functions.

# write_file_devices_config FILE: an ALSA configuration whose default PCM
# reads raw audio from $ALSA_TEST_IN and records what is played into
# $ALSA_TEST_OUT, over $ALSA_TEST_SLAVE: "null" (the default) runs as fast as
# the program goes, "pulse" at the pace of the PulseAudio daemon below, which
# $ALSA_TEST_PULSE_SERVER names (else $PULSE_SERVER). Naming it here lets
# PULSE_SERVER itself point at nothing (pin_alsa), so that livefir finds no
# sound server of its own and takes ALSA.
write_file_devices_config() {
  cat >"$1" <<'CONF'
pcm.!default {
    type asym
    playback.pcm {
        type file
        slave.pcm { @func concat strings [ "livefir_test_" { @func getenv vars [ ALSA_TEST_SLAVE ] default "null" } ] }
        file { @func getenv vars [ ALSA_TEST_OUT ] default "alsa-out.raw" }
        format "raw"
    }
    capture.pcm {
        type file
        slave.pcm { @func concat strings [ "livefir_test_" { @func getenv vars [ ALSA_TEST_SLAVE ] default "null" } ] }
        file "/dev/null"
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

# pin_alsa DIR: prints the settings (NAME=VALUE, one a line) under which
# livefir finds no sound server and opens ALSA's "default": PULSE_SERVER at a
# socket in DIR that does not exist, and an empty runtime folder, so that a
# desktop's own server never captures a run.
pin_alsa() {
  mkdir -p "$1/no-runtime"
  echo "PULSE_SERVER=unix:$1/no-sound-server"
  echo "XDG_RUNTIME_DIR=$1/no-runtime"
}

# write_pulse_config DIR: DIR/pa.pa for a daemon whose socket is
# DIR/pa-native, with a null source and a sink that writes to the pipe
# DIR/pa-out.fifo, timed by the system clock. Its clients need
# HOME=DIR/home XDG_RUNTIME_DIR=DIR PULSE_SERVER=unix:DIR/pa-native.
write_pulse_config() {
  mkdir -p "$1/home"
  cat >"$1/pa.pa" <<CONF
load-module module-native-protocol-unix socket=$1/pa-native auth-anonymous=1
load-module module-null-source source_name=in rate=44100 channels=2 format=s16le max_latency_msec=20
load-module module-pipe-sink sink_name=out file=$1/pa-out.fifo rate=44100 channels=2 format=s16le use_system_clock_for_timing=yes
set-default-source in
set-default-sink out
CONF
}
