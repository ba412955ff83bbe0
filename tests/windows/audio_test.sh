#!/usr/bin/env bash
# livefir.exe end to end under Wine, on a private PulseAudio daemon, in a
# terminal: noise is played into the default input from before the start; the
# default output is recorded from before the start until after the end. The
# console shows the two lines (standard output goes to a file and stays
# empty), the space bar ends the run with status 0, and the recording is
# silence, then the captured stretch of the noise filtered bit-exactly, then
# silence (see bench/playback_check.cpp).
#
#   audio_test.sh LIVEFIR_EXE PLAYBACK_CHECK
#
# Wine moves audio between its buffers and the sound server on threads of
# its own; on a loaded machine they can be late and the server then plays a
# few milliseconds of silence or drops a few frames, which the bit-exact check
# sees. Such a run is repeated, up to three runs in all; every other failure
# ends the test at once. Set LIVEFIR_KEEP_FAILED=DIR to keep the files of a
# failed run.
set -euo pipefail
exe=$1
check=$2
source "$(dirname "$0")/wine_test_lib.sh"

rate=$LIVEFIR_RATE
block_samples=$LIVEFIR_BLOCK_SAMPLES
# Enough filtered audio to show that blocks follow each other without a gap
# or a repeat: 1 s.
min_filtered=$((5 * block_samples))
attempts=3

start_pulse

# 30 s of seeded noise at about -8 dBFS, so that most filtered samples stay
# inside the 16-bit range and some are clamped.
python3 - "$RUN/in.raw" <<'PY'
import array, random, sys
r = random.Random(20240501)
samples = array.array("h", (r.randint(-12000, 12000) for _ in range(44100 * 2 * 30)))
if sys.byteorder != "little":
    samples.byteswap()
open(sys.argv[1], "wb").write(samples.tobytes())
PY

format=(--raw --format=s16le --rate="$rate" --channels=2)
streams_connected() {
  [ -n "$(pactl list short sink-inputs)" ] && [ -n "$(pactl list short source-outputs)" ]
}
announced() {
  terminal_has "$1" "$LIVEFIR_ANNOUNCEMENT" && terminal_has "$1" "$LIVEFIR_PROMPT"
}
# The checker's verdict: 0 holds, 3 holds so far, 2 departs, 1 unreadable.
check_recording() {
  local verdict=0
  "$check" "$RUN/in.raw" "$RUN/out.raw" "$min_filtered" >"$RUN/check.log" 2>&1 || verdict=$?
  [ "$verdict" != 1 ] || fail "playback_check: $(cat "$RUN/check.log")"
  return "$verdict"
}
recording_grown() { (($(stat -c %s "$RUN/out.raw") > $1)); }

# One run; returns 0 if the recording checks out, 2 if only the recording
# departs from the filtered input, and fails the test for anything else.
run_once() {
  local window=$1
  pacat --playback -d mic "${format[@]}" <"$RUN/in.raw" &
  local feeder=$!
  parec -d play.monitor "${format[@]}" >"$RUN/out.raw" &
  local recorder=$!
  # shellcheck disable=SC2064 # the PIDs of this run
  on_exit "kill $feeder $recorder"
  wait_until "the feeder and the recorder to connect" 20 streams_connected

  tmux_start "$window" "wine '$exe' >'$RUN/$window.stdout'"
  wait_until "the two lines on the console" 60 announced "$window"
  local lines
  lines=$(terminal_text "$window" | grep -v '^ALSA lib ' | grep -v '^$' | paste -sd '|' -)
  [ "$lines" = "$LIVEFIR_ANNOUNCEMENT|$LIVEFIR_PROMPT" ] ||
    fail "the console shows '$lines'"

  # Runs until the recording holds enough filtered audio, or departs from
  # it, then the space bar.
  local deadline=$((SECONDS + 60)) verdict=3
  while [ "$verdict" = 3 ]; do
    verdict=0
    check_recording || verdict=$?
    [ "$verdict" != 3 ] || ((SECONDS < deadline)) || fail "no filtered audio: $(cat "$RUN/check.log")"
    ! pane_exited "$window" || fail "livefir.exe ended before the space bar (status $(pane_status "$window"))"
    [ "$verdict" != 3 ] || sleep 0.2
  done
  tmux_keys "$window" Space
  wait_until "livefir.exe to end after the space bar" 60 pane_exited "$window"
  [ "$(pane_status "$window")" = 0 ] || fail "exit status $(pane_status "$window"), expected 0"
  [ ! -s "$RUN/$window.stdout" ] || fail "wrote to standard output: $(cat "$RUN/$window.stdout")"

  # A second of silence after the end, then the whole recording is checked.
  wait_until "the recording of the end" 20 recording_grown $(($(stat -c %s "$RUN/out.raw") + rate * 4))
  kill "$feeder" "$recorder"
  wait "$feeder" "$recorder" || true
  verdict=0
  check_recording || verdict=$?
  [ "$verdict" != 0 ] || return 0
  [ -z "${LIVEFIR_KEEP_FAILED:-}" ] || cp -r "$RUN" "$LIVEFIR_KEEP_FAILED.$window"
  [ "$verdict" = 2 ] || fail "$(cat "$RUN/check.log")"
  return 2
}

for ((attempt = 1; attempt <= attempts; attempt++)); do
  result=0
  run_once "run$attempt" || result=$?
  cat "$RUN/check.log"
  if [ "$result" = 0 ]; then
    echo "PASS (run $attempt of at most $attempts)"
    exit 0
  fi
  echo "run $attempt: the recording is not the filtered input" >&2
done
fail "the recording was not the filtered input in any of $attempts runs"
