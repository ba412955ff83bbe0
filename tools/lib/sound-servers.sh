# shellcheck shell=bash
# Private sound servers that speak the PulseAudio protocol, for the tests,
# the benchmarks and the demo: no sound card, no desktop, each in a folder of
# its own, on private sockets, with no autospawn. Source this file; it only
# defines functions. The C++ tests start and stop their servers through it
# too (tests/support/sound_server.h).
#
# Every server has two null sinks at 44100 Hz stereo: "src", whose monitor is
# the default source (play a known signal into it with pacat -d src), and
# "out", the default sink (record what livefir plays with
# parec -d out.monitor). Each start function returns once the server takes
# clients with those defaults, and leaves in DIR:
#   env    the clients' settings, NAME=VALUE one a line (HOME,
#          XDG_RUNTIME_DIR, PULSE_SERVER, and for PipeWire its own);
#   alsa-env  the settings of a client that reaches the server through
#          ALSA's pulse plugin alone (see tools/lib/test-devices.sh): the
#          same, but ALSA_TEST_PULSE_SERVER names the server, and libpulse's
#          own look-up finds none (pin_alsa);
#   pids   "ROLE PID" one a line, the process serving the protocol first
#          with the role "server";
# and stop_sound_server DIR ends them all by their PIDs.
#
# Needs pulseaudio and pulseaudio-utils, and for PipeWire pipewire,
# pipewire-pulse, wireplumber and dbus (tools/install-deps.sh).

_sound_servers_here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# _sound_wait_exists PATH PID: blocks until PATH exists, or fails once
# process PID has ended or 30 s have passed.
_sound_wait_exists() {
  python3 "$_sound_servers_here/demo_wait.py" exists "$1" --pid "$2" --timeout 30
}

# _sound_client DIR COMMAND...: runs COMMAND with the clients' settings.
_sound_client() {
  local dir=$1
  shift
  local settings=()
  mapfile -t settings <"$dir/env"
  env "${settings[@]}" "$@"
}

# _sound_spawn DIR LOG COMMAND...: starts COMMAND in the background in a
# session of its own, with the clients' settings; $! is then its PID.
_sound_spawn() {
  local dir=$1 log=$2
  shift 2
  local settings=()
  mapfile -t settings <"$dir/env"
  (exec env "${settings[@]}" setsid "$@" </dev/null >"$log" 2>&1) &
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

# _sound_alsa_env DIR: writes DIR/alsa-env from DIR/env.
_sound_alsa_env() {
  local dir=$1
  {
    grep -v -e '^PULSE_SERVER=' -e '^XDG_RUNTIME_DIR=' "$dir/env"
    pin_alsa "$dir"
    sed -n 's/^PULSE_SERVER=/ALSA_TEST_PULSE_SERVER=/p' "$dir/env"
  } >"$dir/alsa-env"
}

# start_pulseaudio DIR [LAYOUT]: a PulseAudio daemon. LAYOUT "sinks" (the
# default) gives the two null sinks; "empty" a server with no source and no
# sink; "source-only" a null source and no sink; "paced" a null source "in"
# (the default source, 20 ms at most per read) and the default sink "out",
# which writes to the pipe DIR/pa-out.fifo timed by the system clock: a real
# clock for ALSA's pulse plugin without any sound hardware.
start_pulseaudio() {
  local dir=$1 layout=${2:-sinks}
  mkdir -p "$dir/home"
  {
    echo "load-module module-native-protocol-unix socket=$dir/pa-native auth-anonymous=1"
    case $layout in
      sinks)
        echo "load-module module-null-sink sink_name=src rate=44100 channels=2 format=s16le"
        echo "load-module module-null-sink sink_name=out rate=44100 channels=2 format=s16le"
        echo "set-default-source src.monitor"
        echo "set-default-sink out"
        ;;
      source-only)
        echo "load-module module-null-source source_name=in rate=44100 channels=2 format=s16le"
        echo "set-default-source in"
        ;;
      paced)
        echo "load-module module-null-source source_name=in rate=44100 channels=2 format=s16le max_latency_msec=20"
        echo "load-module module-pipe-sink sink_name=out file=$dir/pa-out.fifo rate=44100 channels=2 format=s16le use_system_clock_for_timing=yes"
        echo "set-default-source in"
        echo "set-default-sink out"
        ;;
      empty) ;;
      *)
        echo "start_pulseaudio: unknown layout $layout" >&2
        return 1
        ;;
    esac
  } >"$dir/pa.pa"
  printf '%s\n' "HOME=$dir/home" "XDG_RUNTIME_DIR=$dir" "PULSE_SERVER=unix:$dir/pa-native" \
    >"$dir/env"
  _sound_alsa_env "$dir"
  # Daemonised, the launcher returns once the daemon takes clients (or
  # fails within 30 s).
  _sound_client "$dir" timeout 30 pulseaudio -n -F "$dir/pa.pa" --daemonize=yes --use-pid-file=yes \
    --exit-idle-time=-1 --realtime=no --high-priority=no --log-target="file:$dir/pa.log" \
    </dev/null >/dev/null 2>&1 || {
    echo "start_pulseaudio: the daemon did not start: $(cat "$dir/pa.log" 2>/dev/null)" >&2
    return 1
  }
  echo "server $(cat "$dir/pulse/pid")" >"$dir/pids"
}

# start_pipewire DIR: PipeWire as desktops run it, on a private D-Bus: one
# pipewire process runs the graph (a dummy driver and the two null sinks),
# a second one serves the PulseAudio protocol (pipewire-pulse), and
# wireplumber links the streams.
start_pipewire() {
  local dir=$1
  mkdir -p "$dir/home" "$dir/pulse"
  : >"$dir/pids"
  local bus
  bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 \
    --address="unix:path=$dir/bus") || {
    echo "start_pipewire: the D-Bus daemon did not start" >&2
    return 1
  }
  local address pid
  address=$(sed -n 1p <<<"$bus")
  pid=$(sed -n 2p <<<"$bus")
  echo "dbus $pid" >>"$dir/pids"
  printf '%s\n' "HOME=$dir/home" "XDG_RUNTIME_DIR=$dir" "PIPEWIRE_RUNTIME_DIR=$dir" \
    "PULSE_SERVER=unix:$dir/pulse/pulse-native" "DBUS_SESSION_BUS_ADDRESS=$address" \
    "XDG_CONFIG_HOME=$dir/home/.config" "XDG_STATE_HOME=$dir/home/.state" \
    "PIPEWIRE_CONFIG_DIR=$dir" >"$dir/env"
  _sound_alsa_env "$dir"

  cat >"$dir/graph.conf" <<'CONF'
context.properties = { core.daemon = true  core.name = pipewire-0  support.dbus = false
                       default.clock.rate = 44100  default.clock.allowed-rates = [ 44100 ] }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert  support.* = support/libspa-support }
context.modules = [ { name = libpipewire-module-protocol-native } { name = libpipewire-module-metadata }
  { name = libpipewire-module-spa-node-factory } { name = libpipewire-module-client-node }
  { name = libpipewire-module-access } { name = libpipewire-module-adapter } { name = libpipewire-module-link-factory } ]
context.objects = [
  { factory = spa-node-factory args = { factory.name = support.node.driver node.name = Dummy-Driver
                                        node.group = pipewire.dummy priority.driver = 20000 } }
  { factory = adapter args = { factory.name = support.null-audio-sink node.name = src audio.rate = 44100
                               media.class = Audio/Sink audio.position = [ FL FR ] object.linger = true } }
  { factory = adapter args = { factory.name = support.null-audio-sink node.name = out audio.rate = 44100
                               media.class = Audio/Sink audio.position = [ FL FR ] object.linger = true } } ]
CONF
  cat >"$dir/pulse.conf" <<'CONF'
context.properties = { support.dbus = false }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert  support.* = support/libspa-support }
context.modules = [ { name = libpipewire-module-protocol-native } { name = libpipewire-module-client-node }
  { name = libpipewire-module-adapter } { name = libpipewire-module-metadata }
  { name = libpipewire-module-protocol-pulse args = { server.address = [ "unix:pulse-native" ] } } ]
CONF

  _sound_spawn "$dir" "$dir/pipewire.log" pipewire -c "$dir/graph.conf"
  pid=$!
  _sound_wait_exists "$dir/pipewire-0" "$pid" || return 1
  _sound_spawn "$dir" "$dir/pipewire-pulse.log" pipewire -c "$dir/pulse.conf"
  local server=$!
  _sound_spawn "$dir" "$dir/wireplumber.log" wireplumber
  local session=$!
  # The protocol's server first: it is the one the tests stop and kill.
  { echo "server $server"; echo "graph $pid"; echo "session $session"; cat "$dir/pids"; } \
    >"$dir/pids.new"
  mv "$dir/pids.new" "$dir/pids"
  _sound_wait_exists "$dir/pulse/pulse-native" "$server" || return 1
  # The defaults are kept by the session manager: once they read back, the
  # server routes new streams as asked.
  # wireplumber keeps the defaults once it runs its policy; until then a
  # set-default does not read back. Its taking them is a change on the
  # server, which pactl subscribe reports.
  for _ in 1 2 3; do
    _sound_client "$dir" pactl set-default-source src.monitor 2>/dev/null &&
      _sound_client "$dir" pactl set-default-sink out 2>/dev/null &&
      [ "$(_sound_client "$dir" pactl get-default-source 2>/dev/null)" = src.monitor ] &&
      [ "$(_sound_client "$dir" pactl get-default-sink 2>/dev/null)" = out ] && return 0
    _sound_client "$dir" timeout 10 pactl subscribe 2>/dev/null | grep -q -m1 "on server" || true
  done
  echo "start_pipewire: the defaults were not taken:" >&2
  cat "$dir/wireplumber.log" >&2
  return 1
}

# stop_sound_server DIR: ends every process of the server by its PID and
# waits until each has ended.
stop_sound_server() {
  local dir=$1 pid
  [ -f "$dir/pids" ] || return 0
  while read -r _ pid; do
    kill -CONT "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
  done <"$dir/pids"
  while read -r _ pid; do
    python3 "$_sound_servers_here/demo_wait.py" exit "$pid" --timeout 10 2>/dev/null ||
      kill -KILL "$pid" 2>/dev/null || true
  done <"$dir/pids"
  rm -f "$dir/pids"
}
