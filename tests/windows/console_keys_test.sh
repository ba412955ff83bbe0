#!/usr/bin/env bash
# The Windows console services under Wine, through key_probe.exe: keys typed
# into a terminal and the codes ReadKey returns for them, the console input
# mode left as it was, and termination requests (Ctrl+C in the terminal, or
# SIGINT, which Wine turns into a Ctrl+C event, with no console at all)
# ending the key wait as the space bar does; with no console, the run's own
# end (EndUnattendedKeyWait) ends it too.
#
#   console_keys_test.sh KEY_PROBE_EXE
#
# Under Wine in a Unix terminal, Ctrl+C always reaches the program as an
# interrupt, whatever the console mode, so it is tested as a termination
# request and not as the key code 3. Wine's console does not decode the
# sequences of Home and End that tmux sends, so those keys are left out.
# The terminal's own echo of a control key ("^C") can land in front of the
# probe's next line, so the probe's records are picked out wherever they
# stand on a line.
set -euo pipefail
probe=$1
source "$(dirname "$0")/wine_test_lib.sh"

records() { { grep -oE 'key [0-9]+( \(mode changed\))?|end request [0-9]+' || true; } | paste -sd, -; }

# name | when the keys are typed | tmux keys | expected lines | exit status
cases=(
  "function, cursor and editing keys|ready|a Up F1 F12 DC PPage NPage F5 F10 Enter BSpace Tab Space|key 97,key 224,key 72,key 0,key 59,key 224,key 134,key 224,key 83,key 224,key 73,key 224,key 81,key 0,key 63,key 0,key 68,key 13,key 8,key 9,key 32,end request 0|0"
  "keys typed before the first read are kept|ahead|x Space|key 120,key 32,end request 0|0"
  "Ctrl+C ends the key wait as a termination request|ready|C-c|key 32,end request 2|130"
)

number=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name when keys expected status <<<"$entry"
  number=$((number + 1))
  window="case$number"
  tmux_start "$window" "wine '$probe'"
  # shellcheck disable=SC2086 # one tmux key name per word
  if [ "$when" = ahead ]; then tmux_keys "$window" $keys; fi
  wait_until "the probe to start ($name)" 60 terminal_has "$window" "probe ready"
  # shellcheck disable=SC2086
  if [ "$when" = ready ]; then tmux_keys "$window" $keys; fi
  wait_until "the probe to end ($name)" 60 pane_exited "$window"
  wait_until "the probe's last line ($name)" 10 terminal_has "$window" "end request"
  got=$(terminal_text "$window" | records)
  [ "$got" = "$expected" ] ||
    fail "$name: printed '$got', expected '$expected'; the terminal showed: $(cat -v "$RUN/$window.log")"
  [ "$(pane_status "$window")" = "$status" ] ||
    fail "$name: exit status $(pane_status "$window"), expected $status"
done

# No console: ReadKey blocks, using no CPU, until the request. Standard input
# stays open; the probe's messages go to standard error.
mkfifo "$RUN/stdin"
sleep infinity >"$RUN/stdin" &
holder=$!
on_exit "kill $holder"
wine "$probe" <"$RUN/stdin" >"$RUN/stdout" 2>"$RUN/stderr" &
program=$!
on_exit "kill -KILL $program"
wait_until "the probe to start with no console" 60 grep -q "probe ready" "$RUN/stderr"
sleep 0.05 # the one bounded pause: the key wait must still be blocked after it
kill -0 "$program" || fail "no console: the probe ended without a key or a request"
! grep -q '^key' "$RUN/stderr" || fail "no console: ReadKey returned: $(grep -m3 '^key' "$RUN/stderr")"
kill -INT "$program"
status=0
wait "$program" || status=$?
got=$(records <"$RUN/stderr")
[ "$got" = "key 32,end request 2" ] || fail "no console: printed '$got'"
[ "$status" = 130 ] || fail "no console: exit status $status, expected 130"
[ ! -s "$RUN/stdout" ] || fail "no console: wrote to standard output"

# No console, and the run ends by itself: another thread's EndUnattendedKeyWait
# (once a byte arrives on standard input) ends the blocked key wait, with no
# request.
mkfifo "$RUN/stdin2"
exec 7<>"$RUN/stdin2"
wine "$probe" unattended <"$RUN/stdin2" >"$RUN/stdout2" 2>"$RUN/stderr2" &
program=$!
on_exit "kill -KILL $program"
wait_until "the probe to start with no console (unattended)" 60 grep -q "probe ready" "$RUN/stderr2"
sleep 0.05 # the one bounded pause: the key wait must still be blocked after it
kill -0 "$program" || fail "unattended: the probe ended before the run's end"
printf x >&7
status=0
wait "$program" || status=$?
exec 7>&-
got=$(records <"$RUN/stderr2")
[ "$got" = "key 32,end request 0" ] || fail "unattended: printed '$got'"
[ "$status" = 0 ] || fail "unattended: exit status $status, expected 0"
echo "PASS"
