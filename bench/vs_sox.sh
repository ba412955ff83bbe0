#!/usr/bin/env bash
# livefir-file against the copy limit and against SoX's fir effect, in the
# same run, on stereo white noise at 44100 Hz, 16-bit, of 1, 10 and 60
# minutes, on a disk and in tmpfs. Each run times, in turn (the order
# rotating from run to run, so that all three see the same machine):
#
#   cp IN OUT && sync OUT                      the copy limit: the file read
#                                              and written, nothing computed
#   livefir-file IN OUT                        which syncs OUT itself before
#                                              renaming it into place
#   sox -D IN OUT fir COEFFICIENTS && sync OUT with livefir's 101 taps
#
# SoX dithers by default when it writes 16 bits and livefir does not; -D
# turns SoX's dither off, its fastest way to the same kind of output (about
# twice as fast as with dither), and sync OUT makes it wait for the disk as
# livefir-file does. Every command writes a new file, after a sync that
# leaves no earlier output on its way to the disk.
#
# Prints, per length and place, the median wall-clock time of each with its
# minimum and maximum over RUNS runs, and the ratios; then checks that
# livefir-file's output (a regular file, filtered in parts) equals, byte
# for byte, what it writes when it reads the same file front to back from
# standard input, and what the reference kernel gives; and how far SoX's
# floating-point result is from livefir's integer one.
#
# Environment: LIVEFIR_FILE (default build/release/apps/livefir-file/livefir-file,
# built with the release preset when missing), LIVEFIR_FACTS (default
# build/release/livefir-facts.sh, likewise), RUNS (default 7), MINUTES
# (default "1 10 60"), DISK_DIR (default TMPDIR or /tmp; must not be tmpfs)
# and TMPFS_DIR (default /dev/shm), under which a scratch directory is made
# and removed at the end; PLACES (default "disk tmpfs"). The target:
# livefir-file at most 1.1 times the copy limit at every length, on disk and
# in tmpfs. Reported, not enforced (timings on a shared machine vary); exits
# non-zero only when an output is wrong.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-7}
minutes=${MINUTES:-"1 10 60"}
places=${PLACES:-"disk tmpfs"}
tool=${LIVEFIR_FILE:-build/release/apps/livefir-file/livefir-file}
target=1.1

command -v sox >/dev/null || { echo "vs_sox: sox is not installed (tools/install-deps.sh)" >&2; exit 1; }
if [ ! -x "$tool" ]; then
  echo "vs_sox: building $tool" >&2
  cmake --preset release >/dev/null
  cmake --build --preset release --target livefir-file >/dev/null
fi
tool=$(realpath "$tool")
facts=${LIVEFIR_FACTS:-build/release/livefir-facts.sh}
[ -f "$facts" ] || cmake --build --preset release --target livefir_facts >/dev/null
# shellcheck source=/dev/null # written by the build
. "$facts"

declare -A base=([disk]=${DISK_DIR:-${TMPDIR:-/tmp}} [tmpfs]=${TMPFS_DIR:-/dev/shm})
declare -A work=()
cleanup() { for place in "${!work[@]}"; do rm -rf "${work[$place]}"; done; }
trap cleanup EXIT
for place in $places; do
  fs=$(df --output=fstype "${base[$place]}" | tail -1)
  if [ "$place" = disk ] && [ "$fs" = tmpfs ]; then
    echo "vs_sox: ${base[$place]} is tmpfs; set DISK_DIR to a folder on a disk" >&2
    exit 1
  fi
  if [ "$place" = tmpfs ] && [ "$fs" != tmpfs ]; then
    echo "vs_sox: ${base[$place]} is $fs, not tmpfs; set TMPFS_DIR" >&2
    exit 1
  fi
  work[$place]=$(mktemp -d "${base[$place]}/livefir-vs-sox.XXXXXX")
done
first_place=${places%% *}

# The coefficients, from the program's own table: SoX's fir effect reads
# them from a file, whitespace-separated, in tap order.
coefficients=${work[$first_place]}/coefficients.txt
# shellcheck disable=SC2086 # one coefficient a word
printf '%s\n' $LIVEFIR_COEFFICIENTS >"$coefficients"
taps=$(wc -l <"$coefficients")
[ "$taps" -eq 101 ] || { echo "vs_sox: found $taps coefficients, not 101" >&2; exit 1; }

# Runs the command with a clean slate (its output gone, nothing dirty on the
# way to the disk); prints its wall-clock time in seconds. Its own messages
# go to a log.
timed() {
  local out=$1 start end
  shift
  rm -f "$out"
  sync
  start=$EPOCHREALTIME
  "$@" 2>>"$log" || { echo "vs_sox: failed: $*" >&2; exit 1; }
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}
copy() { cp "$1" "$2" && sync "$2"; }
soxfir() { sox -q -D "$1" "$2" fir "$coefficients" && sync "$2"; }

# "median (min-max)" of the numbers on standard input, to a tenth of a
# millisecond: a 1-minute file takes cp about 7 ms, where a whole
# millisecond would move a ratio by 0.14. The ratios are taken from these
# figures, so that the table's own numbers give them.
summary() { sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
  printf "%.4f (%.4f-%.4f)\n", m, v[1], v[NR] }'; }
median() { summary | cut -d' ' -f1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

load_before=$(cut -d' ' -f1 /proc/loadavg)
wrong=0
met=1
rows=()
for length in $minutes; do
  seconds=$((length * 60))
  source=${work[$first_place]}/noise-$length.wav
  # Quiet enough noise (peaks at -14 dBFS) that neither filter clips often.
  sox -q -n -r 44100 -c 2 -b 16 -e signed-integer "$source" synth "$seconds" whitenoise vol 0.2
  for place in $places; do
    dir=${work[$place]}
    log=$dir/messages.log
    noise=$dir/in-$length.wav
    [ "$source" = "$noise" ] || cp "$source" "$noise"
    cp_times=() ours_times=() sox_times=()
    for ((run = 0; run < runs; run++)); do
      for ((turn = 0; turn < 3; turn++)); do
        case $(((run + turn) % 3)) in
          0) cp_times+=("$(timed "$dir/cp.wav" copy "$noise" "$dir/cp.wav")") ;;
          1) ours_times+=("$(timed "$dir/livefir.wav" "$tool" "$noise" "$dir/livefir.wav")") ;;
          2) sox_times+=("$(timed "$dir/sox.wav" soxfir "$noise" "$dir/sox.wav")") ;;
        esac
      done
    done
    cp_sum=$(printf '%s\n' "${cp_times[@]}" | summary)
    ours_sum=$(printf '%s\n' "${ours_times[@]}" | summary)
    sox_sum=$(printf '%s\n' "${sox_times[@]}" | summary)
    cp_med=${cp_sum%% *} ours_med=${ours_sum%% *} sox_med=${sox_sum%% *}
    to_cp=$(ratio "$ours_med" "$cp_med")

    # Bit-exact: the same file read front to back, and the reference kernel.
    "$tool" - "$dir/streamed.wav" <"$noise" 2>>"$log"
    LIVEFIR_KERNEL=reference "$tool" "$noise" "$dir/reference.wav" 2>>"$log"
    if cmp -s "$dir/livefir.wav" "$dir/streamed.wav" && cmp -s "$dir/livefir.wav" "$dir/reference.wav"; then
      exact=yes
    else
      exact=NO
      wrong=1
    fi
    rm -f "$dir/streamed.wav" "$dir/reference.wav" "$dir/cp.wav"
    if ! awk -v r="$to_cp" -v t="$target" 'BEGIN { exit !(r <= t) }'; then met=0; fi
    rows+=("| $length min | $place ($(df --output=fstype "$dir" | tail -1)) | $cp_sum | $ours_sum | ${to_cp}x | $sox_sum | $(ratio "$sox_med" "$ours_med")x | $exact |")
    echo "$length min, $place: cp $cp_sum, livefir-file $ours_sum (${to_cp}x cp), sox -D $sox_sum; bit-exact: $exact" >&2
    if [ "$length" = "${minutes%% *}" ] && [ "$place" = "$first_place" ]; then
      # SoX computes in floating point and takes the filter's 50-sample
      # delay out; livefir rounds the taps to 1/10000 and keeps the delay.
      # Shift ours by 50 frames and look at the largest difference.
      frames=$(soxi -s "$noise")
      peak=$(sox -m -v 1 "$dir/sox.wav" -v -1 "|sox \"$dir/livefir.wav\" -p trim 50s" -n \
        trim 0 "$((frames - 50))s" stats 2>&1 | awk '/^Max level/ { max = $3 } /^Min level/ { min = -$3 }
        END { m = (max > min) ? max : min; printf "%.0f", m * 32768 }')
    fi
    rm -f "$dir/livefir.wav" "$dir/sox.wav" "$noise"
  done
  rm -f "$source"
done

echo
echo "stereo white noise, 44100 Hz, 16-bit; wall-clock seconds, median (min-max) of $runs runs each, in rotating order;"
echo "$(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), load average $load_before before and" \
  "$(cut -d' ' -f1 /proc/loadavg) after; $("$tool" --version)"
echo
echo "| length | where | \`cp IN OUT && sync OUT\` | livefir-file (syncs OUT) | livefir-file / cp | \`sox -D IN OUT fir C && sync OUT\` | sox / livefir-file | bit-exact |"
echo "|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "bit-exact: livefir-file's output equals, byte for byte, the same file read front to back from"
echo "standard input and the reference kernel's output."
[ -n "${peak:-}" ] && echo "sox fir vs livefir-file, after sox's 50-sample delay compensation: at most $peak LSB apart"
if [ "$met" = 1 ]; then
  echo "target (livefir-file at most ${target}x cp everywhere): met"
else
  echo "target (livefir-file at most ${target}x cp everywhere): NOT met"
fi
exit "$wrong"
