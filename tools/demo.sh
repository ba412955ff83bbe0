#!/usr/bin/env bash
# Hear what livefir does on a machine without a sound card: the real program
# runs between virtual devices, records a WAV file as if from a microphone and
# plays into another WAV file as if to the speakers.
#
# Usage: tools/demo.sh [--fast] [IN.wav] [OUT.wav]
#
#   IN.wav   what livefir records; anything sox reads, converted to 44100 Hz,
#            16-bit stereo. Default: a test signal made with sox: a sine sweep
#            from 50 Hz to 16 kHz, tones of 100 Hz, 1 kHz and 5 kHz, then pink
#            noise (9 s), at -10 dBFS.
#   OUT.wav  what livefir played, as a 44100 Hz 16-bit stereo WAV file of the
#            input's length. Default: livefir-demo.wav. The 600 ms of silence
#            that livefir plays before its first block are cut off, so that
#            OUT.wav lines up with IN.wav (but for the filter's own delay of
#            50 samples, 1.1 ms).
#   --fast   no real time: ALSA's file plugin with nothing underneath hands
#            over the audio as fast as livefir takes it. Without it a private
#            PulseAudio daemon paces both devices in real time, as a sound
#            card would, and the demo lasts as long as the input.
#
# The demo types the space bar for you once the whole input has been played
# through. livefir's console lines appear as it prints them.
#
# Environment: LIVEFIR, the livefir binary to run. Default:
# build/release/src/livefir, built with the release preset if missing.
# LIVEFIR_FACTS, the program's facts as the build writes them. Default:
# build/release/livefir-facts.sh, likewise.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tools/lib/test-devices.sh
. "$here/lib/test-devices.sh"
# shellcheck source=tools/lib/sound-servers.sh
. "$here/lib/sound-servers.sh"
repo=$(dirname "$here")

usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; }
die() {
  echo "demo: $*" >&2
  exit 1
}

fast=0
files=()
for arg in "$@"; do
  case $arg in
    --fast) fast=1 ;;
    -h | --help)
      usage
      exit 0
      ;;
    -*)
      usage >&2
      exit 2
      ;;
    *) files+=("$arg") ;;
  esac
done
[ ${#files[@]} -le 2 ] || {
  usage >&2
  exit 2
}
in_wav=${files[0]:-}
out_wav=${files[1]:-livefir-demo.wav}

for tool in sox script python3; do
  command -v "$tool" >/dev/null || die "$tool is missing: run tools/install-deps.sh"
done
if [ $fast -eq 0 ] && ! command -v pulseaudio >/dev/null; then
  die "pulseaudio is missing: run tools/install-deps.sh, or use --fast"
fi
[ -z "$in_wav" ] || [ -f "$in_wav" ] || die "no such file: $in_wav"

livefir=${LIVEFIR:-$repo/build/release/src/livefir}
if [ ! -x "$livefir" ]; then
  [ -z "${LIVEFIR:-}" ] || die "LIVEFIR=$LIVEFIR is not an executable"
  echo "demo: building livefir (release preset) ..." >&2
  (cd "$repo" && cmake --preset release >/dev/null && cmake --build --preset release --target livefir >/dev/null)
fi
facts=${LIVEFIR_FACTS:-$repo/build/release/livefir-facts.sh}
if [ ! -f "$facts" ]; then
  [ -z "${LIVEFIR_FACTS:-}" ] || die "LIVEFIR_FACTS=$LIVEFIR_FACTS is no file"
  (cd "$repo" && cmake --preset release >/dev/null && cmake --build --preset release --target livefir_facts >/dev/null)
fi
# shellcheck source=/dev/null # written by the build
. "$facts"

# The first blocks played are the silence of the playback's fresh buffers.
readonly bytes_per_second=$LIVEFIR_BYTES_PER_SECOND
readonly silence_bytes=$((LIVEFIR_HEADER_COUNT * LIVEFIR_BLOCK_BYTES))

work=$(mktemp -d "${TMPDIR:-/tmp}/livefir-demo-XXXXXX")
run=$work/pulse
livefir_run=
cleanup() {
  exec 3>&-
  if [ -n "$livefir_run" ] && kill -TERM "$livefir_run" 2>/dev/null; then
    wait "$livefir_run" || true
  fi
  stop_sound_server "$run"
  rm -rf "$work"
}
trap cleanup EXIT

# --- The input, as the raw frames the capture device hands over.
if [ -z "$in_wav" ]; then
  in_wav=$work/signal.wav
  format=(-r 44100 -b 16 -c 2)
  sox -n "${format[@]}" "$work/sweep.wav" synth 4 sine 50/16000
  sox -n "${format[@]}" "$work/100.wav" synth 1 sine 100
  sox -n "${format[@]}" "$work/1000.wav" synth 1 sine 1000
  sox -n "${format[@]}" "$work/5000.wav" synth 1 sine 5000
  sox -n "${format[@]}" "$work/noise.wav" synth 2 pinknoise
  sox "$work/sweep.wav" "$work/100.wav" "$work/1000.wav" "$work/5000.wav" "$work/noise.wav" \
    "$in_wav" gain -n -10
  echo "demo: test signal: sweep 50 Hz to 16 kHz (4 s), 100 Hz, 1 kHz, 5 kHz (1 s each)," \
    "pink noise (2 s)"
fi
sox "$in_wav" -t raw -r 44100 -e signed-integer -b 16 -c 2 -L "$work/in.raw"
in_bytes=$(stat -c %s "$work/in.raw")
[ "$in_bytes" -gt 0 ] || die "$in_wav holds no audio"
seconds=$(awk "BEGIN { printf \"%.1f\", $in_bytes / $bytes_per_second }")

# --- The devices: ALSA's file plugin both ways, over the null device (fast)
# or over a private PulseAudio daemon (real time).
write_file_devices_config "$work/asound.conf"
devices=(ALSA_CONFIG_PATH="$work/asound.conf" ALSA_TEST_IN="$work/in.raw"
  ALSA_TEST_OUT="$work/out.raw")
# ALSA, whatever the machine runs, so that a desktop's own sound server never
# takes the demo's devices.
mapfile -t -O "${#devices[@]}" devices < <(pin_alsa "$work")
timeout=60
if [ $fast -eq 0 ]; then
  start_pulseaudio "$run" paced || die "PulseAudio did not start"
  # The daemon is named to ALSA's pulse plugin alone.
  devices+=(ALSA_TEST_SLAVE=pulse)
  mapfile -t -O "${#devices[@]}" devices <"$run/alsa-env"
  timeout=$((${seconds%.*} + 60))
  echo "demo: playing $seconds s through livefir in real time"
else
  echo "demo: playing $seconds s through livefir, as fast as it goes"
fi

# --- livefir in a terminal of its own. Its keyboard is a FIFO that the demo
# holds open, so that script's input stays open until the space is typed.
mkfifo "$work/keys"
exec 3<>"$work/keys"
started=$(date +%s.%N)
env "${devices[@]}" SHELL=/bin/bash script -qec \
  "$(printf '%q' "$livefir") 2>$(printf '%q' "$work/stderr.txt")" /dev/null <"$work/keys" 3>&- &
livefir_run=$!
played=ok
python3 "$here/demo_wait.py" size "$work/out.raw" $((silence_bytes + in_bytes)) \
  --pid "$livefir_run" --timeout "$timeout" || played=
printf ' ' >&3
status=0
wait "$livefir_run" || status=$?
livefir_run=
elapsed=$(awk "BEGIN { printf \"%.2f\", $(date +%s.%N) - $started }")
exec 3>&-
if [ -s "$work/stderr.txt" ]; then
  echo "demo: livefir's standard error:"
  sed 's/^/  /' "$work/stderr.txt"
fi
[ "$status" -eq 0 ] || die "livefir exited with status $status"
[ -n "$played" ] || die "livefir did not play the whole input"

# --- What was played, less the leading silence, as OUT.wav.
dd if="$work/out.raw" of="$work/filtered.raw" iflag=skip_bytes,count_bytes \
  skip=$silence_bytes count="$in_bytes" status=none
sox -t raw -r 44100 -e signed-integer -b 16 -c 2 -L "$work/filtered.raw" "$out_wav"
echo "demo: $seconds s played through in $elapsed s; livefir's output is in $out_wav"
