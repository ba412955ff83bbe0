#!/usr/bin/env bash
# The live program's capture-to-playback latency, end to end through a
# private sound server (tools/lib/sound-servers.sh), on each of its
# backends: its libpulse one and ALSA's "default" through ALSA's pulse
# plugin (tools/lib/live-rig.sh), on PulseAudio and on PipeWire.
#
# The program records channel 1 of sink "src" and plays into channel 2 of
# the same sink (a remapped source "mic" and sink "spk" over "src"; what it
# plays on its second channel, and the second channel of "src", it never
# hears). A click played into the first channel of "src" is recorded from
# "src.monitor", and so is the program's output of it, one latency later,
# on the second channel: one recording, on the server's one clock (two
# sinks would each have a clock of their own, and recordings of their
# monitors no common start). CLICKS clicks of 20 ms of noise, 2.54 s apart,
# land at different places in the program's 200 ms blocks;
# bench/echo_delays.cpp finds each click and its echo by cross-correlation.
# Printed: the least, median and greatest delay of each backend, which
# include the filter's own delay of 50 samples (1.1 ms), and the xruns the
# program counted in its run.
#
# On PulseAudio, the plug-in's playback into the remapped sink runs dry
# three or four times a second (SoX through the same plug-in and rig: 42
# under-runs in 12 s; on plain null sinks, as in bench/live_cpu.sh, one at
# the start), so that path's delays move during a run and a click may lose
# its echo; the xruns column shows it.
#
# Target: the libpulse backend's median no more than 20 ms above ALSA's.
#
# Environment: LIVEFIR (default build/release/src/livefir), BUILD (the build
# folder with livefir-facts.sh and bench/echo_delays; default
# build/release), CLICKS (8), SETTLE (3 s of streaming before the first
# click), SERVERS ("pulseaudio pipewire"), KEEP (a folder to keep the
# run's files in). Needs the packages of bench/live_cpu.sh
# (tools/install-deps.sh). Exits non-zero when a run fails or a click has
# no echo; a missed target is only reported.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=tools/lib/live-rig.sh
. tools/lib/live-rig.sh

clicks=${CLICKS:-8}
rig_setup latency bench/echo_delays
finder=$rig_program

format=(-r "$LIVEFIR_RATE" -c "$LIVEFIR_CHANNELS" -b "$LIVEFIR_BITS" -e signed-integer -L)
raw=(--raw --format=s16le --rate="$LIVEFIR_RATE" --channels="$LIVEFIR_CHANNELS")
# One click, and the clicks as played: each followed by silence up to the
# next one.
sox -q -D -n "${format[@]}" -t raw "$run/click.raw" synth 0.02 whitenoise vol 0.5 remix 1 0
sox -q -D "${format[@]}" -t raw "$run/click.raw" "${format[@]}" -t raw "$run/clicks.raw" \
  pad 0 2.52 repeat "$((clicks - 1))"
backends=(livefir-pulse livefir-alsa)

# streams SERVER_DIR PLAYING RECORDING: whether that many streams play into
# the server and record from it, besides those of the remapping.
streams() {
  [ "$(rig_streams "$1" sink-inputs)" = $((base_playing + $2)) ] &&
    [ "$(rig_streams "$1" source-outputs)" = $((base_recording + $3)) ]
}

# measure SERVER_DIR CONTENDER: one backend's run; leaves CONTENDER.raw (the
# recording) and CONTENDER.delays (echo_delays) in $work.
measure() {
  local dir=$1 contender=$2
  local settings=()
  mapfile -t settings <"$dir/env"
  env "${settings[@]}" parec -d src.monitor "${raw[@]}" >"$work/$contender.raw" &
  local recorder=$!
  background=("$recorder")
  rig_wait "the recorder" 20 streams "$dir" 0 1
  rig_start "$dir" "$work" "$contender" "$livefir" ""
  local pid=$RIG_PID
  background+=("$pid")
  rig_wait "$contender to stream" 20 streams "$dir" 1 2 || {
    cat "$work/$contender.log" >&2
    return 1
  }
  sleep "$settle"
  env "${settings[@]}" pacat --playback -d src "${raw[@]}" <"$run/clicks.raw"
  # The last click's echo, well past any latency of the program's.
  sleep 3
  kill -0 "$pid" 2>/dev/null || { echo "$contender ended early:" >&2; cat "$work/$contender.log" >&2; return 1; }
  rig_stop "$pid"
  # The recorder holds back up to 2 s of what it records.
  rig_wait "the end of the recording" 30 rig_grown "$work/$contender.raw" \
    $(($(stat -c %s "$work/$contender.raw") + 3 * LIVEFIR_BYTES_PER_SECOND))
  rig_stop "$recorder"
  background=()
  local verdict=0
  "$finder" "$work/$contender.raw" "$run/click.raw" >"$work/$contender.delays" 2>&1 || verdict=$?
  echo "$verdict" >"$work/$contender.verdict"
}

failures=0
for server in $servers; do
  work=$run/$server
  server_dir=$work/server
  mkdir -p "$server_dir"
  "start_$server" "$server_dir" || die "the $server server did not start"
  # Remapped by channel position, a position that the other side lacks
  # carries nothing.
  rig_client "$server_dir" pactl load-module module-remap-source source_name=mic \
    master=src.monitor channels=2 master_channel_map=front-left,rear-left \
    channel_map=front-left,front-right remix=no >/dev/null
  rig_client "$server_dir" pactl load-module module-remap-sink sink_name=spk master=src \
    channels=2 channel_map=front-left,front-right master_channel_map=front-right,rear-left \
    remix=no >/dev/null
  rig_client "$server_dir" pactl set-default-source mic
  rig_client "$server_dir" pactl set-default-sink spk
  base_playing=$(rig_streams "$server_dir" sink-inputs)
  base_recording=$(rig_streams "$server_dir" source-outputs)
  version="$(rig_client "$server_dir" pactl info | sed -n 's/^Server Name: //p' | head -1)"
  version+=" $(rig_client "$server_dir" pactl info | sed -n 's/^Server Version: //p' | head -1)"
  for contender in "${backends[@]}"; do
    measure "$server_dir" "$contender" || die "the run of $contender on $server failed"
  done
  stop_sound_server "$server_dir"
  server_dir=''

  echo
  echo "$version: capture to playback, $clicks clicks (a shared machine)"
  printf '  %-14s %10s %10s %10s %6s\n' program "least ms" "median ms" "greatest ms" xruns
  for contender in "${backends[@]}"; do
    summary=$(sed -n 's/^delays: least \([0-9.]*\) ms, median \([0-9.]*\) ms, greatest \([0-9.]*\) ms.*/\1 \2 \3/p' \
      "$work/$contender.delays")
    if [ "$(cat "$work/$contender.verdict")" != 0 ]; then
      failures=$((failures + 1))
      summary="${summary:-- - -} ($(grep -c 'no echo' "$work/$contender.delays" || true) clicks without an echo)"
    fi
    read -r least median greatest rest <<<"$summary"
    # What the program counted at exit ("livefir: 3 xruns recovered"), so
    # that a click without an echo can be told from a break it counted.
    xruns=$(sed -n 's/^livefir: \([0-9]*\) xruns\{0,1\} recovered$/\1/p' "$work/$contender.log")
    printf '  %-14s %10s %10s %10s %6s %s\n' "$contender" "$least" "$median" "$greatest" \
      "${xruns:-0}" "${rest:-}"
    echo "$median" >"$work/$contender.median"
  done
  awk -v p="$(cat "$work/livefir-pulse.median")" -v a="$(cat "$work/livefir-alsa.median")" 'BEGIN {
    printf "  target, livefir-pulse median <= livefir-alsa median + 20 ms: %s (%+.1f ms)\n",
      (p != "-" && a != "-" && p <= a + 20) ? "met" : "MISSED", p - a }'
  for contender in "${backends[@]}"; do
    echo "  $contender:"
    grep '^click' "$work/$contender.delays" | sed 's/^/    /'
  done
done
[ "$failures" -eq 0 ] || die "$failures runs had clicks without an echo"
