#!/usr/bin/env bash
# livefir-file against SoX's fir effect, on the same recording in the same
# run: 10 minutes of stereo white noise at 44100 Hz, 16-bit, filtered with
# livefir's 101 coefficients by both. Prints the median wall-clock and CPU
# times of each over RUNS runs (alternating, so that both see the same
# machine), and their ratios; then checks that livefir-file's output
# equals the reference kernel's, byte for byte, and shows how far SoX's
# (floating-point) result is from livefir's integer one.
#
# Environment: LIVEFIR_FILE (default build/release/apps/livefir-file/livefir-file, built
# with the release preset when missing), RUNS (default 5), SECONDS_OF_NOISE
# (default 600), WORKDIR (default: a new directory under TMPDIR, removed at
# the end). The target: livefir-file at least 5 times as fast as SoX, in
# wall-clock time. livefir-file syncs its output to disk before renaming it
# into place and SoX does not, so on a disk (rather than tmpfs) part of
# livefir-file's time is the wait for the disk. Exits non-zero only when an
# output is wrong.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-5}
seconds=${SECONDS_OF_NOISE:-600}
tool=${LIVEFIR_FILE:-build/release/apps/livefir-file/livefir-file}

command -v sox >/dev/null || { echo "vs_sox: sox is not installed (tools/install-deps.sh)" >&2; exit 1; }
if [ ! -x "$tool" ]; then
  echo "vs_sox: building $tool" >&2
  cmake --preset release >/dev/null
  cmake --build --preset release --target livefir-file >/dev/null
fi

if [ -n "${WORKDIR:-}" ]; then
  work=$WORKDIR
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/livefir-vs-sox.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi

# The coefficients, from the program's own table: SoX's fir effect reads
# them from a file, whitespace-separated, in tap order.
coefficients=$work/coefficients.txt
sed -n '/FilterCoefficients\[kTapCount\] = {/,/};/p' src/dsp/coefficients.cpp |
  sed 's://.*$::' | grep -oE -- '-?[0-9]+\.[0-9]+([eE]-?[0-9]+)?' >"$coefficients"
taps=$(wc -l <"$coefficients")
[ "$taps" -eq 101 ] || { echo "vs_sox: found $taps coefficients, not 101" >&2; exit 1; }

# Quiet enough noise (peaks at -14 dBFS) that neither filter clips often.
noise=$work/noise.wav
sox -q -n -r 44100 -c 2 -b 16 -e signed-integer "$noise" synth "$seconds" whitenoise vol 0.2
frames=$(soxi -s "$noise")

# Runs the command; prints its wall-clock and CPU (user + system, all
# threads) times in milliseconds. Its own messages go to a log.
measure() {
  local TIMEFORMAT='%3R %3U %3S' times
  times=$({ time "$@" 2>>"$work/messages.log"; } 2>&1)
  awk '{ printf "%d %d\n", $1 * 1000, ($2 + $3) * 1000 }' <<<"$times"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }

ours_wall=() ours_cpu=() theirs_wall=() theirs_cpu=()
for ((run = 1; run <= runs; run++)); do
  # Both write a new file each time, as the first run does, and each starts
  # with no earlier output still on its way to the disk: livefir-file syncs
  # its output before it renames it into place, and would otherwise wait
  # for the previous run's writeback too. SoX does not sync.
  rm -f "$work/livefir.wav" "$work/sox.wav"
  sync
  read -r wall cpu < <(measure "$tool" "$noise" "$work/livefir.wav")
  ours_wall+=("$wall") ours_cpu+=("$cpu")
  sync
  # -D: no dither, SoX's fastest way to the same 16-bit output.
  read -r wall cpu < <(measure sox -q -D "$noise" "$work/sox.wav" fir "$coefficients")
  theirs_wall+=("$wall") theirs_cpu+=("$cpu")
  echo "run $run: livefir-file ${ours_wall[-1]} ms (CPU ${ours_cpu[-1]} ms)," \
    "sox fir ${theirs_wall[-1]} ms (CPU ${theirs_cpu[-1]} ms)"
done
ours_wall_median=$(printf '%s\n' "${ours_wall[@]}" | median)
ours_cpu_median=$(printf '%s\n' "${ours_cpu[@]}" | median)
theirs_wall_median=$(printf '%s\n' "${theirs_wall[@]}" | median)
theirs_cpu_median=$(printf '%s\n' "${theirs_cpu[@]}" | median)
wall_ratio=$(ratio "$theirs_wall_median" "$ours_wall_median")

audio_seconds=$(awk -v f="$frames" 'BEGIN { printf "%.0f", f / 44100 }')
echo
echo "input: $audio_seconds s of stereo noise, 44100 Hz, 16-bit ($(du -h "$noise" | cut -f1)) in $work"
echo "       ($(df -T "$work" | awk 'NR == 2 { print $2 }')); $runs runs each"
echo "livefir-file median: $ours_wall_median ms wall-clock, $ours_cpu_median ms CPU"
echo "sox fir median:      $theirs_wall_median ms wall-clock, $theirs_cpu_median ms CPU"
echo "sox / livefir-file:  ${wall_ratio}x wall-clock (target: at least 5x)," \
  "$(ratio "$theirs_cpu_median" "$ours_cpu_median")x CPU"

# The default (fastest) kernel must give exactly what the reference kernel
# gives; the tests check the reference kernel against an independent model.
LIVEFIR_KERNEL=reference "$tool" "$noise" "$work/reference.wav"
if cmp -s "$work/livefir.wav" "$work/reference.wav"; then
  echo "livefir-file output equals the reference kernel's: yes"
else
  echo "livefir-file output equals the reference kernel's: NO" >&2
  exit 1
fi

# SoX computes in floating point and takes the filter's 50-sample delay out;
# livefir rounds the taps to 1/10000 and keeps the delay. Shift ours by 50
# frames and look at the largest difference.
peak=$(sox -m -v 1 "$work/sox.wav" -v -1 "|sox \"$work/livefir.wav\" -p trim 50s" -n \
  trim 0 "$((frames - 50))s" stats 2>&1 | awk '/^Max level/ { max = $3 } /^Min level/ { min = -$3 }
  END { m = (max > min) ? max : min; printf "%.0f", m * 32768 }')
echo "sox fir vs livefir-file, after sox's 50-sample delay compensation: at most $peak LSB apart"

# The speed target is reported, not enforced: timings on a shared machine
# vary. Only a wrong output fails the script.
if awk -v r="$wall_ratio" 'BEGIN { exit !(r >= 5) }'; then
  echo "target of 5x: met"
else
  echo "target of 5x: NOT met"
fi
