# shellcheck shell=bash
# The live rig of the benchmarks: livefir and SoX between the default source
# and sink of a private sound server (tools/lib/sound-servers.sh: a signal
# played into sink "src", whose monitor is the default source; the default
# sink "out"), on each of livefir's backends. Source this file (it sources
# sound-servers.sh); it only defines functions.
#
# A contender is one of:
#   livefir-pulse   livefir on its libpulse backend: the server answers.
#   livefir-alsa    livefir on ALSA's "default", which is ALSA's pulse
#                   plugin on the same server. livefir reads no setting of
#                   its own; it takes ALSA because the libpulse client's
#                   standard look-up finds no server (PULSE_SERVER at a
#                   socket that does not exist, an empty runtime folder),
#                   while the plugin is told the server's socket in the
#                   ALSA configuration.
#   sox-alsa        sox -t alsa default -t alsa default fir COEFFICIENTS,
#                   through the same ALSA configuration.
#   sox-pulse       sox -t pulseaudio default -t pulseaudio default fir
#                   COEFFICIENTS: SoX's own pulseaudio driver (pa_simple).
# livefir runs as a service manager starts it, with no terminal: its key
# wait then waits for a termination request only, and costs what it costs
# in a terminal (a poll that nothing wakes). Every contender ends with
# SIGTERM.

_live_rig_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=tools/lib/sound-servers.sh
. "$_live_rig_root/tools/lib/sound-servers.sh"

# rig_setup NAME PROGRAM: how each benchmark NAME starts. Sets the globals
# settle (SETTLE, default 3: seconds of streaming before a measurement),
# servers (SERVERS, default "pulseaudio pipewire"), build (BUILD, default
# build/release), livefir (LIVEFIR, default $build/src/livefir) and
# rig_program ($build/PROGRAM, the benchmark's own helper), each program
# made absolute, and the name that die gives; then checks and reads what it
# needs (rig_require) and begins (rig_begin).
# shellcheck disable=SC2034 # globals for the benchmark
rig_setup() {
  local program=$2
  rig_name=$1
  settle=${SETTLE:-3}
  servers=${SERVERS:-pulseaudio pipewire}
  build=${BUILD:-build/release}
  livefir=${LIVEFIR:-$build/src/livefir}
  rig_program=$build/$program
  rig_require "$build" "$servers" "$livefir" "$rig_program"
  livefir=$(realpath "$livefir")
  rig_program=$(realpath "$rig_program")
  rig_begin "$rig_name"
}

# die MESSAGE...: ends the benchmark with its name and MESSAGE.
die() {
  echo "${rig_name:-rig}: $*" >&2
  exit 1
}

# rig_coefficients FILE: livefir's 101 coefficients, one a line, for SoX,
# from the facts the build wrote out of the program's own table (rig_require
# reads them).
rig_coefficients() {
  # shellcheck disable=SC2086 # one coefficient a word
  printf '%s\n' $LIVEFIR_COEFFICIENTS >"$1"
}

# rig_settings SERVER_DIR WORK BACKEND: prints the environment (NAME=VALUE,
# one a line) under which a client reaches the server: BACKEND "pulse"
# through libpulse's own look-up, "alsa" only through ALSA's pulse plugin
# (the configuration is written to WORK/asound.conf).
rig_settings() {
  local server=$1 work=$2 backend=$3
  local socket
  socket=$(sed -n 's/^PULSE_SERVER=//p' "$server/env")
  case $backend in
    pulse) cat "$server/env" ;;
    alsa)
      cat >"$work/asound.conf" <<CONF
pcm.!default { type pulse server "$socket" }
ctl.!default { type pulse server "$socket" }
CONF
      cat "$server/alsa-env"
      echo "ALSA_CONFIG_PATH=$work/asound.conf"
      ;;
    *)
      echo "rig_settings: unknown backend $backend" >&2
      return 1
      ;;
  esac
}

# rig_client SERVER_DIR COMMAND...: runs COMMAND as a client of the server.
rig_client() {
  _sound_client "$@"
}

# rig_require BUILD SERVERS FILE...: the checks each benchmark starts with.
# Stops the benchmark (die) unless each FILE is built, the
# build has written livefir-facts.sh, and the commands of the rig and of
# each of SERVERS (pulseaudio, pipewire) are installed; then reads the facts
# (LIVEFIR_RATE and the rest).
rig_require() {
  local build=$1 servers=$2 file command server
  shift 2
  for file in "$@"; do
    [ -x "$file" ] || die "$file is not built (cmake --preset release && cmake --build --preset release)"
  done
  [ -f "$build/livefir-facts.sh" ] || die "$build/livefir-facts.sh is not built"
  for command in pulseaudio pactl pacat parec sox python3; do
    command -v "$command" >/dev/null || die "$command is missing (tools/install-deps.sh)"
  done
  for server in $servers; do
    case $server in
      pulseaudio) ;;
      pipewire)
        for command in pipewire wireplumber dbus-daemon; do
          command -v "$command" >/dev/null || die "$command is missing (tools/install-deps.sh)"
        done
        ;;
      *) die "unknown server $server (pulseaudio, pipewire)" ;;
    esac
  done
  # shellcheck source=/dev/null # written by the build
  . "$build/livefir-facts.sh"
}

# rig_begin NAME: sets the benchmark's globals, run (a new scratch folder),
# server_dir (none yet) and background (no PIDs yet), and a trap that on exit
# stops the processes in background and the server in server_dir, and
# removes the folder, or moves it to $KEEP.
rig_begin() {
  run=$(mktemp -d "${TMPDIR:-/tmp}/livefir-$1.XXXXXX")
  server_dir=''
  background=()
  trap _rig_end EXIT
}

_rig_end() {
  local pid
  for pid in "${background[@]}"; do rig_stop "$pid"; done
  [ -z "$server_dir" ] || stop_sound_server "$server_dir"
  if [ -n "${KEEP:-}" ]; then
    rm -rf "$KEEP" && mv "$run" "$KEEP"
  else
    rm -rf "$run"
  fi
}

# rig_start SERVER_DIR WORK CONTENDER LIVEFIR COEFFICIENTS FORMAT...: starts
# the contender in the background, its standard error in WORK/CONTENDER.log,
# and sets RIG_PID to its PID. FORMAT is SoX's description of the stream
# (-r RATE -c CHANNELS -b BITS -e signed-integer).
rig_start() {
  local server=$1 work=$2 contender=$3 livefir=$4 coefficients=$5
  shift 5
  local backend=${contender#*-}
  local settings=()
  mapfile -t settings < <(rig_settings "$server" "$work" "$backend")
  local log=$work/$contender.log
  case $contender in
    livefir-pulse | livefir-alsa)
      # A session of its own and no terminal. From a script's background
      # job, setsid needs no fork: $! is livefir's PID.
      env "${settings[@]}" setsid "$livefir" </dev/null >/dev/null 2>"$log" &
      ;;
    sox-alsa | sox-pulse)
      local type=alsa
      [ "$backend" = pulse ] && type=pulseaudio
      env "${settings[@]}" sox -q -D "$@" -t "$type" default -t "$type" default \
        fir "$coefficients" </dev/null >/dev/null 2>"$log" &
      ;;
    *)
      echo "rig_start: unknown contender $contender" >&2
      return 1
      ;;
  esac
  # shellcheck disable=SC2034 # for the caller
  RIG_PID=$!
}

# rig_stop PID: ends a contender (SIGTERM) and waits for it, at most 30 s.
rig_stop() {
  kill -TERM "$1" 2>/dev/null || true
  python3 "$_live_rig_root/tools/demo_wait.py" exit "$1" --timeout 30 2>/dev/null ||
    kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# rig_wait WHAT SECONDS COMMAND...: runs COMMAND every 0.1 s until it
# succeeds; fails, saying what it waited for, once SECONDS have passed.
rig_wait() {
  local what=$1 seconds=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    if ((SECONDS >= deadline)); then
      echo "timed out waiting for $what" >&2
      return 1
    fi
    sleep 0.1
  done
}

# rig_streams SERVER_DIR KIND: the number of the server's sink-inputs or
# source-outputs (KIND), the streams that clients play or record.
rig_streams() {
  rig_client "$1" pactl list short "$2" 2>/dev/null | wc -l
}

# rig_server_processes SERVER_DIR: "ROLE PID" of each process that serves
# the clients, one a line: PulseAudio's daemon; on PipeWire the graph's
# pipewire, pipewire-pulse and wireplumber (the private D-Bus daemon, which
# a desktop runs anyway, is left out).
rig_server_processes() {
  grep -v '^dbus ' "$1/pids"
}

# rig_sink_latency SERVER_DIR SINK: the latency the server has configured
# for SINK, in microseconds ("Latency: ... configured N usec" of pactl list
# sinks): what it asks of the device, set by the lowest latency any stream
# on it asks for, and the pace at which it wakes.
rig_sink_latency() {
  rig_client "$1" pactl list sinks 2>/dev/null | awk -v sink="$2" '
    /^Sink #/ { mine = 0 }
    $1 == "Name:" { mine = ($2 == sink) }
    mine && $1 == "Latency:" {
      for (i = 2; i < NF; ++i) if ($i == "configured") { print $(i + 1); exit }
    }'
}

# rig_graph_quantum SERVER_DIR: on PipeWire, whose pipewire-pulse reports
# no sink latency (0), the quantum its graph runs at, in frames: one period
# of every node, the pace at which the graph wakes. PipeWire takes the least
# node.latency any running stream asks for (the default clock.quantum if
# none asks), bounds it by clock.min-quantum and clock.max-quantum, and
# rounds it down to a power of two (clock.power-of-two-quantum, true unless
# configured otherwise); so is it computed here, from pw-dump.
rig_graph_quantum() {
  rig_client "$1" env -u PIPEWIRE_CONFIG_DIR pw-dump 2>/dev/null | python3 -c '
import json, sys
objects = json.load(sys.stdin)
settings = {}
for o in objects:
    if o.get("type", "").endswith(":Metadata") and o.get("props", {}).get("metadata.name") == "settings":
        settings = {m["key"]: m["value"] for m in o.get("metadata", [])}
rate = int(settings.get("clock.rate", 48000))
asked = []
for o in objects:
    info = o.get("info") or {}
    props = info.get("props") or {}
    if (o.get("type", "").endswith(":Node") and info.get("state") == "running"
            and str(props.get("media.class", "")).startswith("Stream/") and "node.latency" in props):
        num, den = (int(x) for x in str(props["node.latency"]).split("/"))
        asked.append(num * rate // den)
quantum = min(asked) if asked else int(settings.get("clock.quantum", 1024))
quantum = max(int(settings.get("clock.min-quantum", 32)), min(quantum, int(settings.get("clock.max-quantum", 2048))))
print(1 << (quantum.bit_length() - 1))
'
}

# rig_grown FILE BYTES: whether FILE holds more than BYTES.
rig_grown() {
  [ "$(stat -c %s "$1" 2>/dev/null || echo 0)" -gt "$2" ]
}

# rig_snapshot PID: one line per thread of process PID: its id, name, CPU
# time in nanoseconds (schedstat), and its context switches, voluntary and
# not (each one a wake-up: the thread blocked, or was put aside for another
# on a busy machine), tab-separated. The first line is the time, in ns.
rig_snapshot() {
  local task name cpu rest voluntary involuntary
  date +%s%N
  for task in /proc/"$1"/task/*; do
    name=$(<"$task/comm") 2>/dev/null || continue
    read -r cpu rest <"$task/schedstat" 2>/dev/null || continue
    voluntary=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status" 2>/dev/null) || continue
    involuntary=$(awk '/^nonvoluntary_ctxt_switches/ { print $2 }' "$task/status" 2>/dev/null) ||
      continue
    printf '%s\t%s\t%s\t%s\t%s\n' "${task##*/}" "$name" "$cpu" "$voluntary" "$involuntary"
  done
}
