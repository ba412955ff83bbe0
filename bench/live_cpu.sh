#!/usr/bin/env bash
# What the live program costs the system it runs in, on each of its
# backends, and what SoX costs doing the same job, in one run, on a private
# sound server with no sound card: PulseAudio, and PipeWire with
# pipewire-pulse and wireplumber (tools/lib/sound-servers.sh). Each server
# has two null sinks: seeded noise is played into "src", whose monitor is
# the default source, and the default sink "out" is recorded from its
# monitor. Nothing forces a latency on the source: each client asks for its
# own.
#
# The contenders (tools/lib/live-rig.sh): livefir on its libpulse backend,
# livefir on ALSA's "default" through ALSA's pulse plugin, SoX through the
# same ALSA device, and SoX's own pulseaudio driver, SoX with livefir's
# coefficients (sox ... fir). SoX runs with -D: it dithers by default when
# it writes 16 bits, which livefir does not do, and which would cost it a
# random number per sample. One at a time, each streams for SETTLE
# seconds, then for the window of RUN_SECONDS, over which every thread's
# CPU time (/proc/PID/task/*/schedstat, in nanoseconds) and context
# switches (voluntary and not: each is a wake-up) are counted, the
# contender's and those of the server's processes (PulseAudio's daemon; on
# PipeWire the graph's pipewire, pipewire-pulse and wireplumber). Before
# the contenders, and again after them, a baseline window, measured the
# same way, has only the rig's player and recorders streaming: what the
# server spends beyond the lesser of the two (for each of its processes:
# wireplumber is busy for a while after the start) while a contender runs
# is that contender's doing, and its whole cost is its own threads plus
# that extra. While each plays, the script reads the
# output sink's configured latency (pactl list sinks: the latency the
# server keeps at the sink, set by the lowest any stream on it asks for; it
# paces the sink's wake-ups); pipewire-pulse reports none (0), and on
# PipeWire the graph's quantum (rig_graph_quantum) is printed as well.
# Printed per server: each contender's own cost, the server's extra, the
# whole, its ratios to SoX's pulseaudio driver and the sink latency; then
# each thread's row and each server process's. What livefir played is
# checked, bit for bit, with the program's reference kernel
# (bench/playback_check.cpp), against what the source gave: a third recorder of the
# rig, the witness, records it (a player on a loaded machine may miss a
# cycle of the server, and the source then carries silence).
#
# Targets, for livefir on its libpulse backend on each server: its whole
# cost at most 0.5 times that of SoX's pulseaudio driver; at most 35 own
# wake-ups per second; the output sink's configured latency at least 100 ms
# while it plays; its output bit-exact.
#
# Environment: LIVEFIR (default build/release/src/livefir), BUILD (the build
# folder with livefir-facts.sh and bench/playback_check; default
# build/release), RUN_SECONDS (10), SETTLE (3), ROUNDS (1: the contenders
# run one after another that many times over, and each one's median round,
# by its whole CPU cost, stands for it; every round is listed, and every
# round's output checked), SERVERS ("pulseaudio
# pipewire"), KEEP (a folder to keep the run's files in: the recordings,
# the snapshots, each contender's messages). Needs pulseaudio, pulseaudio-utils, pipewire,
# pipewire-pulse, wireplumber, dbus, libasound2-plugins, sox,
# libsox-fmt-pulse and python3 (tools/install-deps.sh). CPU times are per
# thread, so other work on the machine does not add to them, but it can
# delay the threads measured, and the server's extra is a difference of two
# windows, which varies from run to run. Exits non-zero when a run fails or
# livefir's output is not bit-exact; a missed target is only reported.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tools/lib/live-rig.sh
. tools/lib/live-rig.sh

seconds=${RUN_SECONDS:-10}
rounds=${ROUNDS:-1}
rig_setup live_cpu bench/playback_check
check=$rig_program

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

# streams SERVER_DIR N: whether N streams play into the server and N + 1
# record (the witness).
streams() {
  [ "$(rig_streams "$1" sink-inputs)" = "$2" ] &&
    [ "$(rig_streams "$1" source-outputs)" = $(($2 + 1)) ]
}

# sounded FILE: whether the recording FILE holds a second of sound after its
# leading silence.
sounded() {
  local first
  first=$(cmp "$1" /dev/zero 2>/dev/null | sed -n 's/.* byte \([0-9]*\).*/\1/p')
  [ -n "$first" ] && [ $(($(stat -c %s "$1") - first)) -gt "$second_bytes" ]
}

# snapshot NAME PID: the snapshots of the window's edge NAME (before,
# after) of the contender PID (none for the baseline) and of each of the
# server's processes, in $work/$entry.NAME and $work/$entry.ROLE.NAME, taken
# one right after the other.
snapshot() {
  local edge=$1 pid=$2 role server
  [ -z "$pid" ] || rig_snapshot "$pid" >"$work/$entry.$edge"
  while read -r role server; do
    rig_snapshot "$server" >"$work/$entry.$role.$edge"
  done < <(rig_server_processes "$server_dir")
}

# measure ENTRY [CONTENDER]: one run of CONTENDER (one round of it: ENTRY
# names the run's files), or with ENTRY "baseline" or "baseline-again" the
# player and the recorder alone; leaves the snapshots, ENTRY.sink (the
# output sink's configured latency, in us, and on PipeWire the graph's
# quantum, in frames) and, for livefir, ENTRY.check and ENTRY.verdict in
# $work.
measure() {
  local entry=$1 contender=${2:-$1}
  rm -f "$work/$entry.raw"
  local settings=()
  mapfile -t settings <"$server_dir/env"
  env "${settings[@]}" pacat --playback -d src "${raw[@]}" <"$run/in.raw" &
  local player=$!
  env "${settings[@]}" parec -d out.monitor "${raw[@]}" >"$work/$entry.raw" &
  local recorder=$!
  # The witness records what the source gives, which is what livefir is
  # checked against: on a loaded machine the player now and then misses a
  # cycle of the server, and the source then carries a stretch of silence
  # (or, on PipeWire, loses one) for every client that records it.
  env "${settings[@]}" parec -d src.monitor --latency-msec=200 "${raw[@]}" \
    >"$work/$entry.source.raw" &
  local witness=$!
  background=("$player" "$recorder" "$witness")
  # The recording starts before the contender, so that it begins with
  # silence; the contender starts once the noise has flowed for a second, as
  # a stream that starts to play may have the server render again what it
  # had rendered ahead (PulseAudio rewinds) or lose a cycle (PipeWire), which
  # recordings of the source that start then may see differently.
  rig_wait "the player and the recorders" 20 streams "$server_dir" 1
  rig_wait "a second of the noise in the source" 20 sounded "$work/$entry.source.raw"
  local pid=''
  if [[ $entry != baseline* ]]; then
    rig_start "$server_dir" "$work" "$contender" "$livefir" "$coefficients" "${format[@]}"
    pid=$RIG_PID
    background+=("$pid")
    rig_wait "$entry to stream" 20 streams "$server_dir" 2 || {
      cat "$work/$contender.log" >&2
      return 1
    }
  fi
  sleep "$settle"
  snapshot before "$pid"
  sleep "$((seconds / 2))"
  {
    rig_sink_latency "$server_dir" out
    [ "$server" != pipewire ] || rig_graph_quantum "$server_dir"
  } | paste -sd ' ' >"$work/$entry.sink"
  sleep "$((seconds - seconds / 2))"
  snapshot after "$pid"
  if [ -n "$pid" ]; then
    kill -0 "$pid" 2>/dev/null || { echo "$entry ended early:" >&2; cat "$work/$contender.log" >&2; return 1; }
    rig_stop "$pid"
  fi
  if [[ $contender == livefir-* ]]; then
    # The recorder holds back up to 2 s of what it records: 3 s more bring
    # the end of the program's output, and silence after it, into the file.
    rig_wait "the end of the recording" 30 rig_grown "$work/$entry.raw" \
      $(($(stat -c %s "$work/$entry.raw") + 3 * second_bytes))
  fi
  rig_stop "$recorder"
  rig_stop "$witness"
  rig_stop "$player"
  background=()
  if [[ $contender == livefir-* ]]; then
    local verdict=0
    # Unbroken from the start of the output to the stop, which drops what
    # was still queued for playback (about a second): at least the window
    # less a second.
    local least=$(((seconds > 1 ? seconds - 1 : 1) * LIVEFIR_RATE * LIVEFIR_CHANNELS))
    "$check" "$work/$entry.source.raw" "$work/$entry.raw" "$least" >"$work/$entry.check" 2>&1 ||
      verdict=$?
    echo "$verdict" >"$work/$entry.verdict"
  fi
}

# totals NAME: "CPU_PERCENT WAKEUPS_PER_SECOND INVOLUNTARY_PER_SECOND" of
# all the threads of the snapshots $work/NAME.before and .after over the
# window; with "threads", one row per thread instead. A thread that started
# in the window counts from zero.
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

# server_totals ENTRY: "CPU_PERCENT WAKEUPS_PER_SECOND" of all the server's
# processes over ENTRY's window.
server_totals() {
  local role sum_cpu=0 sum_wakeups=0 cpu wakeups
  for role in "${roles[@]}"; do
    read -r cpu wakeups _ < <(totals "$1.$role")
    sum_cpu=$(awk -v a="$sum_cpu" -v b="$cpu" 'BEGIN { printf "%.3f", a + b }')
    sum_wakeups=$(awk -v a="$sum_wakeups" -v b="$wakeups" 'BEGIN { printf "%.1f", a + b }')
  done
  echo "$sum_cpu $sum_wakeups"
}

# sink_text ENTRY: the output sink's latency as measured, for the table.
sink_text() {
  local latency quantum
  read -r latency quantum <"$work/$1.sink"
  if [ "$server" = pipewire ]; then
    awk -v l="$latency" -v q="$quantum" -v r="$LIVEFIR_RATE" \
      'BEGIN { printf "%s us; quantum %d (%.1f ms)", l, q, 1000 * q / r }'
  else
    awk -v l="$latency" 'BEGIN { printf "%.1f ms", l / 1000 }'
  fi
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

failures=0
for server in $servers; do
  work=$run/$server
  server_dir=$work/server
  mkdir -p "$server_dir"
  "start_$server" "$server_dir" || die "the $server server did not start"
  version=$(rig_client "$server_dir" pactl info | sed -n 's/^Server Name: //p' | head -1)
  version+=" $(rig_client "$server_dir" pactl info | sed -n 's/^Server Version: //p' | head -1)"
  mapfile -t roles < <(rig_server_processes "$server_dir" | cut -d' ' -f1)
  names=()
  for role in "${roles[@]}"; do
    case $server:$role in
      pulseaudio:server) names+=(pulseaudio) ;;
      pipewire:server) names+=(pipewire-pulse) ;;
      pipewire:graph) names+=(pipewire) ;;
      pipewire:session) names+=(wireplumber) ;;
      *) names+=("$role") ;;
    esac
  done
  measure baseline || die "the baseline run on $server failed"
  for ((round = 1; round <= rounds; round++)); do
    for contender in "${contenders[@]}"; do
      measure "$contender.r$round" "$contender" || die "the run of $contender on $server failed"
    done
  done
  measure baseline-again || die "the last baseline run on $server failed"
  stop_sound_server "$server_dir"
  server_dir=''
  # Of each contender's rounds, the one whose whole cost is the median
  # stands for it: its files are the contender's own from here on. Every
  # round's output is checked.
  declare -A round_costs=()
  for contender in "${contenders[@]}"; do
    costs=()
    for ((round = 1; round <= rounds; round++)); do
      read -r cpu _ < <(totals "$contender.r$round")
      read -r server_cpu _ < <(server_totals "$contender.r$round")
      costs+=("$(awk -v c="$cpu" -v s="$server_cpu" 'BEGIN { printf "%.3f", c + s }') $round")
      if [ -f "$work/$contender.r$round.verdict" ] &&
        [ "$(cat "$work/$contender.r$round.verdict")" != 0 ]; then
        echo "$contender on $server, round $round: NOT bit-exact: $(tail -1 "$work/$contender.r$round.check")"
        failures=$((failures + 1))
      fi
    done
    median=$(printf '%s\n' "${costs[@]}" | sort -n | sed -n "$(((rounds + 1) / 2))p" | cut -d' ' -f2)
    for file in "$work/$contender.r$median".*; do
      cp "$file" "$work/$contender${file#"$work/$contender.r$median"}"
    done
    round_costs[$contender]=$(printf '%s\n' "${costs[@]}" | sort -n -k2 | cut -d' ' -f1 | paste -sd ' ')
  done

  # The baseline is measured first and again last, and the lesser of the two
  # taken for each of the server's processes: wireplumber is still busy for
  # a while after the server starts, and the server's cost drifts.
  idle_cpu=0
  idle_wakeups=0
  for role in "${roles[@]}"; do
    read -r first_cpu first_wakeups _ < <(totals "baseline.$role")
    read -r again_cpu again_wakeups _ < <(totals "baseline-again.$role")
    read -r idle_cpu idle_wakeups < <(awk -v c="$idle_cpu" -v w="$idle_wakeups" \
      -v a="$first_cpu" -v b="$again_cpu" -v x="$first_wakeups" -v y="$again_wakeups" \
      'BEGIN { printf "%.3f %.1f\n", c + (a < b ? a : b), w + (x < y ? x : y) }')
  done
  for contender in "${contenders[@]}"; do
    read -r cpu wakeups _ < <(totals "$contender")
    read -r server_cpu server_wakeups < <(server_totals "$contender")
    awk -v c="$cpu" -v w="$wakeups" -v sc="$server_cpu" -v sw="$server_wakeups" \
      -v ic="$idle_cpu" -v iw="$idle_wakeups" 'BEGIN {
        printf "%.3f %.1f %.3f %.1f %.3f %.1f\n", c, w, sc - ic, sw - iw, c + sc - ic, w + sw - iw }' \
      >"$work/$contender.totals"
  done
  read -r _ _ _ _ base_cpu base_wakeups <"$work/sox-pulse.totals"

  echo
  echo "$version: ${seconds} s windows after ${settle} s, the median of $rounds round(s)" \
    "(CPU time per thread; a shared machine);"
  echo "  the server's processes: $(printf '%s, ' "${names[@]}" | sed 's/, $//')"
  echo "  baseline (the rig's player and recorders only; of a window first and one last, the" \
    "lesser for each process): the server $idle_cpu % of a core, $idle_wakeups wake-ups/s;" \
    "output sink $(sink_text baseline)"
  printf '  %-14s %17s %19s %19s %19s  %-28s %s\n' program "own CPU %, wake/s" \
    "server's extra" "in total" "total ÷ sox-pulse" "output sink's latency" output
  for contender in "${contenders[@]}"; do
    read -r cpu wakeups extra_cpu extra_wakeups total_cpu total_wakeups <"$work/$contender.totals"
    output=''
    if [ -f "$work/$contender.verdict" ]; then
      case $(cat "$work/$contender.verdict") in
        0) output=bit-exact ;;
        *) output="NOT bit-exact: $(tail -1 "$work/$contender.check")" ;;
      esac
    fi
    printf '  %-14s %8s %8s %9s %9s %9s %9s %9s %9s  %-28s %s\n' "$contender" "$cpu" "$wakeups" \
      "$extra_cpu" "$extra_wakeups" "$total_cpu" "$total_wakeups" \
      "$(ratio "$total_cpu" "$base_cpu")" "$(ratio "$total_wakeups" "$base_wakeups")" \
      "$(sink_text "$contender")" "$output"
  done
  read -r _ wakeups _ _ total_cpu _ <"$work/livefir-pulse.totals"
  read -r latency quantum <"$work/livefir-pulse.sink"
  verdict=$(cat "$work/livefir-pulse.verdict")
  awk -v t="$total_cpu" -v w="$wakeups" -v b="$base_cpu" -v l="$latency" -v v="$verdict" 'BEGIN {
    printf "  targets, livefir-pulse: in total <= 0.5 x sox-pulse: %s; own wake-ups <= 35/s: %s; output sink >= 100 ms: %s; bit-exact: %s\n",
      (t <= 0.5 * b) ? "met" : "MISSED", (w <= 35) ? "met" : "MISSED",
      (l >= 100000) ? "met" : "MISSED", (v == 0) ? "met" : "MISSED" }'
  if ((rounds > 1)); then
    echo "  each round's whole CPU % of a core (own + the server's, before the baseline is taken off):"
    for contender in "${contenders[@]}"; do
      printf '    %-14s %s\n' "$contender" "${round_costs[$contender]}"
    done
  fi
  echo "  per thread (id, name, CPU, wake-ups; the median round):"
  for contender in "${contenders[@]}"; do
    echo "  $contender"
    totals "$contender" threads
  done
  echo "  the server's processes (CPU % of a core, wake-ups/s) in each window:"
  for entry in baseline "${contenders[@]}" baseline-again; do
    printf '    %-14s' "$entry"
    for i in "${!roles[@]}"; do
      read -r cpu wakeups _ < <(totals "$entry.${roles[i]}")
      printf ' %s %s %s;' "${names[i]}" "$cpu" "$wakeups"
    done
    echo
  done
  for contender in livefir-pulse livefir-alsa; do
    echo "  playback_check $contender: $(head -1 "$work/$contender.check")"
  done
done
[ "$failures" -eq 0 ] || die "$failures of livefir's recordings are not its input filtered bit-exactly"
