#!/usr/bin/env bash
# CPU use of the live program, and of SoX doing the same job, on audio paced
# in real time without a sound card: a private PulseAudio daemon supplies the
# clock, and ALSA's file plugin supplies the input (noise) and records the
# output. Each runs for RUN_SECONDS (default 60) seconds; its CPU time (user
# + system, all threads, from /proc/PID/stat) is read just before it is
# stopped and printed as a share of one core, with each thread's part
# (threads named threaded-ml belong to the PulseAudio client inside ALSA's
# pulse plugin, which both programs load).
#
#   livefir   build/release/src/livefir (or $LIVEFIR), in a pseudo-terminal;
#             the space bar ends it.
#   sox       sox -t alsa default -t alsa default fir COEFFICIENTS, with
#             livefir's coefficients; ended by SIGTERM.
#
# Targets: livefir below SoX, and under 0.5% of one core. Needs the packages
# pulseaudio, pulseaudio-utils, libasound2-plugins, sox and util-linux's
# script (tools/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tools/lib/test-devices.sh
. tools/lib/test-devices.sh

seconds=${RUN_SECONDS:-60}
livefir=${LIVEFIR:-build/release/src/livefir}
[ -x "$livefir" ] || {
  echo "live_cpu: $livefir is not built (cmake --preset release && cmake --build --preset release --target livefir)" >&2
  exit 1
}
livefir=$(realpath "$livefir")
for command in pulseaudio pactl sox script; do
  command -v "$command" >/dev/null || { echo "live_cpu: $command is missing (tools/install-deps.sh)" >&2; exit 1; }
done
ticks_per_second=$(getconf CLK_TCK)

run=$(mktemp -d "${TMPDIR:-/tmp}/livefir-live-cpu.XXXXXX")
pa=''
drain=''
cleanup() {
  if [ -n "$drain" ]; then kill "$drain" 2>/dev/null || true; fi
  if [ -n "$pa" ]; then
    kill -TERM "$pa" 2>/dev/null || true
    wait "$pa" 2>/dev/null || true
  fi
  rm -rf "$run"
}
trap cleanup EXIT

# --- The program's coefficients, for SoX ------------------------------------
coefficients=$run/coefficients.txt
sed -n '/FilterCoefficients\[kTapCount\] = {/,/};/p' src/dsp/coefficients.cpp |
  sed 's://.*$::' | grep -oE -- '-?[0-9]+\.[0-9]+([eE]-?[0-9]+)?' >"$coefficients"
[ "$(wc -l <"$coefficients")" -eq 101 ] || { echo "live_cpu: cannot read the coefficients" >&2; exit 1; }

# --- Input: noise, longer than a run ----------------------------------------
sox -q -n -r 44100 -c 2 -b 16 -e signed-integer -t raw "$run/in.raw" \
  synth "$((seconds + 10))" whitenoise vol 0.2

# --- ALSA: only this configuration; the file plugin over PulseAudio ---------
write_file_devices_config "$run/asound.conf"
export ALSA_CONFIG_PATH=$run/asound.conf ALSA_TEST_SLAVE=pulse ALSA_TEST_IN=$run/in.raw

# --- A private PulseAudio daemon: a null source and a pipe sink, paced by
# the system clock ---------------------------------------------------------
write_pulse_config "$run"
export HOME=$run/home XDG_RUNTIME_DIR=$run PULSE_SERVER=unix:$run/pa-native
pulseaudio -n -F "$run/pa.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
  --realtime=no --high-priority=no --log-target="file:$run/pa.log" </dev/null &
pa=$!
for ((try = 0; try < 500; try++)); do
  pactl info >/dev/null 2>&1 && break
  kill -0 "$pa" 2>/dev/null || { echo "live_cpu: pulseaudio did not start:" >&2; cat "$run/pa.log" >&2; exit 1; }
  sleep 0.01
done
pactl info >/dev/null 2>&1 || { echo "live_cpu: pulseaudio does not answer" >&2; exit 1; }
# What the sink plays is not needed (the file plugin records it); keep its
# pipe drained.
cat "$run/pa-out.fifo" >/dev/null &
drain=$!

# CPU time in milliseconds that process $1 has used so far, all its threads
# (also those that have ended) included.
cpu_ms() {
  local stat fields
  stat=$(<"/proc/$1/stat") || return 1
  # The command name, in parentheses, may hold spaces: skip past it. Then
  # utime and stime are the 12th and 13th fields.
  read -r -a fields <<<"${stat##*) }"
  echo $(((fields[11] + fields[12]) * 1000 / ticks_per_second))
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Prints "CPU_MS ELAPSED_MS" for process $1, started at $2 (ms).
sample() {
  local cpu
  cpu=$(cpu_ms "$1") || return 1
  echo "$cpu $(($(now_ms) - $2))"
}

# One line per live thread of process $1: its name, CPU time in ms and
# voluntary context switches (how often it blocked).
threads() {
  local task stat fields
  for task in /proc/"$1"/task/*; do
    stat=$(<"$task/stat") || continue
    read -r -a fields <<<"${stat##*) }"
    printf '  thread %-8s %-12s %6d ms CPU, %6d wake-ups\n' "${task##*/}" "$(<"$task/comm")" \
      $(((fields[11] + fields[12]) * 1000 / ticks_per_second)) \
      "$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$task/status")"
  done
}

percent() { awk -v c="$1" -v e="$2" 'BEGIN { printf "%.3f", 100 * c / e }'; }

bytes_as_seconds() { awk -v b="$(stat -c %s "$1" 2>/dev/null || echo 0)" 'BEGIN { printf "%.1f", b / 176400 }'; }

# --- livefir, in a pseudo-terminal -----------------------------------------
# The wrapper tells us the program's PID (the inner shell execs it), and
# when it has ended, so that the terminal's input stays open until then.
mkfifo "$run/pid.fifo" "$run/done.fifo"
cat >"$run/run-livefir.sh" <<'EOF'
#!/bin/sh
sh -c 'echo $$ >"$1"; exec "$2"' sh "$RUN/pid.fifo" "$LIVEFIR"
echo "$?" >"$RUN/done.fifo"
EOF
chmod +x "$run/run-livefir.sh"
keyboard() {
  local pid start
  read -r pid <"$run/pid.fifo"
  start=$(now_ms)
  sleep "$seconds"
  sample "$pid" "$start" >"$run/livefir.cpu" || echo "ended" >"$run/livefir.cpu"
  threads "$pid" >"$run/livefir.threads" 2>/dev/null || true
  printf ' '
  read -r _ <"$run/done.fifo"
}
export RUN=$run LIVEFIR=$livefir
keyboard | ALSA_TEST_OUT=$run/livefir-out.raw script -qec "$run/run-livefir.sh" /dev/null \
  >"$run/livefir.screen"
read -r livefir_cpu livefir_elapsed <"$run/livefir.cpu"
if [ "$livefir_cpu" = ended ]; then
  echo "live_cpu: livefir ended before $seconds s; its terminal showed:" >&2
  cat "$run/livefir.screen" >&2
  exit 1
fi

# --- SoX, the same set-up ---------------------------------------------------
ALSA_TEST_OUT=$run/sox-out.raw sox -q -D -t alsa default -t alsa default fir "$coefficients" \
  </dev/null 2>"$run/sox.log" &
sox_pid=$!
sox_start=$(now_ms)
sleep "$seconds"
if ! read -r sox_cpu sox_elapsed < <(sample "$sox_pid" "$sox_start"); then
  echo "live_cpu: sox ended before $seconds s:" >&2
  cat "$run/sox.log" >&2
  exit 1
fi
threads "$sox_pid" >"$run/sox.threads" 2>/dev/null || true
kill -TERM "$sox_pid"
wait "$sox_pid" 2>/dev/null || true

# --- Report ------------------------------------------------------------------
livefir_percent=$(percent "$livefir_cpu" "$livefir_elapsed")
sox_percent=$(percent "$sox_cpu" "$sox_elapsed")
echo "livefir: $livefir_cpu ms CPU in $((livefir_elapsed / 1000)) s = $livefir_percent% of one core" \
  "(played $(bytes_as_seconds "$run/livefir-out.raw") s)"
cat "$run/livefir.threads"
echo "sox fir: $sox_cpu ms CPU in $((sox_elapsed / 1000)) s = $sox_percent% of one core" \
  "(played $(bytes_as_seconds "$run/sox-out.raw") s)"
cat "$run/sox.threads"
awk -v l="$livefir_percent" -v s="$sox_percent" 'BEGIN {
  printf "livefir below sox: %s; livefir under 0.5%% of one core: %s\n",
    (l < s) ? "yes" : "NO", (l < 0.5) ? "yes" : "NO" }'
