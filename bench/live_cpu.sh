#!/usr/bin/env bash
# CPU use and wake-ups of the live program, on each of its backends, and of
# SoX doing the same job, in one run, on a private sound server with no
# sound card: PulseAudio, and PipeWire with pipewire-pulse and wireplumber
# (tools/lib/sound-servers.sh). Each server has two null sinks: seeded noise
# is played into "src", whose monitor is the default source, and the
# default sink "out" is recorded from its monitor. Nothing forces a latency
# on the source: each client asks for its own.
#
# The contenders (tools/lib/live-rig.sh): livefir on its libpulse backend,
# livefir on ALSA's "default" through ALSA's pulse plugin, SoX through the
# same ALSA device, and SoX's own pulseaudio driver, SoX with livefir's
# coefficients (sox ... fir). One at a time, each streams for SETTLE
# seconds, then for the window of RUN_SECONDS, over which every thread's
# CPU time (/proc/PID/task/*/schedstat, in nanoseconds) and context
# switches (voluntary and not: each is a wake-up) are counted. Printed per
# server: the totals of each contender as a share of one core and per
# second, their ratios to SoX's pulseaudio driver, then each thread's row.
# What livefir played is checked against its input, bit for bit, with the
# independent reference filter (playback_check).
#
# Targets, for livefir on its libpulse backend on each server: at most
# 0.2 % of a core, at most 35 wake-ups per second, at most 0.4 times SoX's
# pulseaudio driver; its output bit-exact.
#
# Environment: LIVEFIR (default build/release/src/livefir), BUILD (the build
# folder with livefir-facts.sh and tests/support/playback_check; default
# build/release), RUN_SECONDS (10), SETTLE (3), SERVERS ("pulseaudio
# pipewire"), KEEP (a folder to keep the run's files in: the recordings,
# the snapshots, each contender's messages). Needs pulseaudio, pulseaudio-utils, pipewire,
# pipewire-pulse, wireplumber, dbus, libasound2-plugins, sox,
# libsox-fmt-pulse and python3 (tools/install-deps.sh). CPU times are per
# process, so other work on the machine does not add to them, but it can
# delay the threads measured. Exits non-zero when a run fails or livefir's
# output is not bit-exact; a missed target is only reported.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tools/lib/sound-servers.sh
. tools/lib/sound-servers.sh
# shellcheck source=tools/lib/live-rig.sh
. tools/lib/live-rig.sh

seconds=${RUN_SECONDS:-10}
settle=${SETTLE:-3}
servers=${SERVERS:-pulseaudio pipewire}
build=${BUILD:-build/release}
livefir=${LIVEFIR:-$build/src/livefir}
check=$build/tests/support/playback_check
die() {
  echo "live_cpu: $*" >&2
  exit 1
}
rig_require "$build" "$servers" "$livefir" "$check"
livefir=$(realpath "$livefir")
check=$(realpath "$check")

rig_begin live-cpu

coefficients=$run/coefficients.txt
rig_coefficients "$coefficients"
format=(-r "$LIVEFIR_RATE" -c "$LIVEFIR_CHANNELS" -b "$LIVEFIR_BITS" -e signed-integer)
raw=(--raw --format=s16le --rate="$LIVEFIR_RATE" --channels="$LIVEFIR_CHANNELS")
# Noise at -12 dBFS, longer than any contender streams: the filter clamps
# now and then, which the check sees too.
sox -q -D -n "${format[@]}" -L -t raw "$run/in.raw" synth "$((settle + seconds + 20))" \
  whitenoise vol 0.25
second_bytes=$LIVEFIR_BYTES_PER_SECOND
contenders=(livefir-pulse livefir-alsa sox-alsa sox-pulse)

# streams SERVER_DIR N: whether N streams play into the server and N record.
streams() {
  [ "$(rig_streams "$1" sink-inputs)" = "$2" ] && [ "$(rig_streams "$1" source-outputs)" = "$2" ]
}

# measure SERVER_DIR CONTENDER: one contender's run; leaves CONTENDER.before
# and .after (rig_snapshot) and, for livefir, CONTENDER.check in $work.
measure() {
  local dir=$1 contender=$2
  rm -f "$work/$contender.raw"
  local settings=()
  mapfile -t settings <"$dir/env"
  env "${settings[@]}" pacat --playback -d src "${raw[@]}" <"$run/in.raw" &
  local player=$!
  env "${settings[@]}" parec -d out.monitor "${raw[@]}" >"$work/$contender.raw" &
  local recorder=$!
  background=("$player" "$recorder")
  # The recording starts before the contender, so that it begins with
  # silence.
  rig_wait "the player and the recorder" 20 streams "$dir" 1
  rig_start "$dir" "$work" "$contender" "$livefir" "$coefficients" "${format[@]}"
  local pid=$RIG_PID
  background+=("$pid")
  rig_wait "$contender to stream" 20 streams "$dir" 2 || {
    cat "$work/$contender.log" >&2
    return 1
  }
  sleep "$settle"
  rig_snapshot "$pid" >"$work/$contender.before"
  sleep "$seconds"
  rig_snapshot "$pid" >"$work/$contender.after"
  kill -0 "$pid" 2>/dev/null || { echo "$contender ended early:" >&2; cat "$work/$contender.log" >&2; return 1; }
  rig_stop "$pid"
  if [[ $contender == livefir-* ]]; then
    # The recorder holds back up to 2 s of what it records: 3 s more bring
    # the end of the program's output, and silence after it, into the file.
    rig_wait "the end of the recording" 30 rig_grown "$work/$contender.raw" \
      $(($(stat -c %s "$work/$contender.raw") + 3 * second_bytes))
  fi
  rig_stop "$recorder"
  rig_stop "$player"
  background=()
  if [[ $contender == livefir-* ]]; then
    local verdict=0
    # Unbroken from the start of the output to the stop, which drops what
    # was still queued for playback (about a second): at least the window
    # less a second.
    local least=$(((seconds > 1 ? seconds - 1 : 1) * LIVEFIR_RATE * LIVEFIR_CHANNELS))
    "$check" "$run/in.raw" "$work/$contender.raw" "$least" >"$work/$contender.check" 2>&1 ||
      verdict=$?
    echo "$verdict" >"$work/$contender.verdict"
  fi
}

# totals CONTENDER: "CPU_PERCENT WAKEUPS_PER_SECOND INVOLUNTARY_PER_SECOND"
# of all its threads over the window; with "threads", one row per thread
# instead. A thread that started in the window counts from zero.
totals() {
  awk -F'\t' -v what="${2:-total}" '
    FNR == 1 { if (NR == 1) start = $1; else end = $1; next }
    NR == FNR { cpu[$1] = $3; voluntary[$1] = $4; involuntary[$1] = $5; next }
    {
      c = $3 - cpu[$1]; i = $5 - involuntary[$1]; s = $4 - voluntary[$1] + i
      elapsed = end - start
      if (what == "threads")
        printf "    %-7s %-16s %8.3f %% %8.1f /s (%.1f involuntary)\n", $1, $2, 100 * c / elapsed,
          s * 1e9 / elapsed, i * 1e9 / elapsed
      total_cpu += c; total_switches += s; total_involuntary += i
    }
    END {
      if (what != "threads")
        printf "%.3f %.1f %.1f\n", 100 * total_cpu / elapsed, total_switches * 1e9 / elapsed,
          total_involuntary * 1e9 / elapsed
    }
  ' "$work/$1.before" "$work/$1.after"
}

failures=0
for server in $servers; do
  work=$run/$server
  server_dir=$work/server
  mkdir -p "$server_dir"
  "start_$server" "$server_dir" || die "the $server server did not start"
  version=$(rig_client "$server_dir" pactl info | sed -n 's/^Server Name: //p' | head -1)
  version+=" $(rig_client "$server_dir" pactl info | sed -n 's/^Server Version: //p' | head -1)"
  for contender in "${contenders[@]}"; do
    measure "$server_dir" "$contender" || die "the run of $contender on $server failed"
  done
  stop_sound_server "$server_dir"
  server_dir=''

  read -r base_cpu base_wakeups _ < <(totals sox-pulse)
  echo
  echo "$version: ${seconds} s window after ${settle} s (CPU time per process; a shared machine)"
  printf '  %-14s %11s %11s %13s %16s %21s  %s\n' program "CPU % core" wake-ups/s \
    "(involuntary)" "CPU ÷ sox-pulse" "wake-ups ÷ sox-pulse" output
  for contender in "${contenders[@]}"; do
    read -r cpu wakeups involuntary < <(totals "$contender")
    output=''
    if [ -f "$work/$contender.verdict" ]; then
      case $(cat "$work/$contender.verdict") in
        0) output=bit-exact ;;
        *)
          output="NOT bit-exact: $(tail -1 "$work/$contender.check")"
          failures=$((failures + 1))
          ;;
      esac
    fi
    printf '  %-14s %11s %11s %13s %16s %21s  %s\n' "$contender" "$cpu" "$wakeups" "($involuntary)" \
      "$(awk -v a="$cpu" -v b="$base_cpu" 'BEGIN { printf "%.2f", a / b }')" \
      "$(awk -v a="$wakeups" -v b="$base_wakeups" 'BEGIN { printf "%.2f", a / b }')" "$output"
    echo "$cpu $wakeups" >"$work/$contender.totals"
  done
  read -r cpu wakeups <"$work/livefir-pulse.totals"
  awk -v c="$cpu" -v w="$wakeups" -v bc="$base_cpu" -v bw="$base_wakeups" 'BEGIN {
    printf "  targets, livefir-pulse: CPU <= 0.2 %%: %s; wake-ups <= 35/s: %s; CPU <= 0.4 x sox-pulse: %s; wake-ups <= 0.4 x sox-pulse: %s\n",
      (c <= 0.2) ? "met" : "MISSED", (w <= 35) ? "met" : "MISSED",
      (c <= 0.4 * bc) ? "met" : "MISSED", (w <= 0.4 * bw) ? "met" : "MISSED" }'
  echo "  per thread (id, name, CPU, wake-ups):"
  for contender in "${contenders[@]}"; do
    echo "  $contender"
    totals "$contender" threads
  done
  for contender in livefir-pulse livefir-alsa; do
    echo "  playback_check $contender: $(head -1 "$work/$contender.check")"
  done
done
[ "$failures" -eq 0 ] || die "$failures of livefir's recordings are not its input filtered bit-exactly"
