#!/usr/bin/env bash
# livefir.exe with no sound server to reach: the input device cannot be
# opened, so the program prints "Can not open wave in device" once and exits
# with status 1, without waiting for a key (its standard input stays open and
# nobody types). Run twice: with no console at all, where the message goes to
# standard error, and in a terminal, where it goes to the console.
#
#   no_sound_test.sh LIVEFIR_EXE
set -euo pipefail
exe=$1
source "$(dirname "$0")/wine_test_lib.sh"

message="Can not open wave in device"

# With no console. Wine's ALSA driver reports its own failed probes on
# standard error too; those lines are not the program's.
mkfifo "$RUN/stdin"
sleep infinity >"$RUN/stdin" &
holder=$!
on_exit "kill $holder"
status=0
wine "$exe" <"$RUN/stdin" >"$RUN/stdout" 2>"$RUN/stderr" || status=$?
[ "$status" = 1 ] || fail "no console: exit status $status, expected 1"
[ ! -s "$RUN/stdout" ] || fail "no console: wrote to standard output: $(cat "$RUN/stdout")"
ours=$(grep -v '^ALSA lib ' "$RUN/stderr" || true)
[ "$ours" = "$message" ] || fail "no console: standard error holds '$ours', expected '$message'"
# The line ends with a single line feed.
tail -c $((${#message} + 1)) "$RUN/stderr" | cmp -s - <(printf '%s\n' "$message") ||
  fail "no console: the message is not the last line of standard error, ended by one line feed"

# In a terminal, with standard output redirected to a file. Standard error
# stays on the terminal, so a message written to both would show twice.
# (With both redirected, Wine keeps its console away from the terminal.)
tmux_start run "wine '$exe' >'$RUN/term-stdout'"
wait_until "livefir.exe to exit on its own" 60 pane_exited run
# tmux may learn of the exit before it has read the last output.
wait_until "the message on the console" 10 terminal_has run "$message"
[ "$(pane_status run)" = 1 ] || fail "terminal: exit status $(pane_status run), expected 1"
[ "$(terminal_text run | grep -cxF "$message")" = 1 ] ||
  fail "terminal: the console shows '$(terminal_text run)', expected the message once"
! terminal_text run | grep -qF -e "$LIVEFIR_ANNOUNCEMENT" -e "$LIVEFIR_PROMPT" ||
  fail "terminal: the stream was announced"
[ ! -s "$RUN/term-stdout" ] || fail "terminal: wrote to standard output"
echo "PASS"
