#!/usr/bin/env bash
# livefir.exe with no sound server to reach: the input device cannot be
# opened, so the program prints "Can not open wave in device" once and exits
# with status 1. Run three times: with no console at all, where the message
# goes to standard error; in a terminal from a command prompt (cmd /c), which
# shares the console, where it goes to the console and the program exits
# without waiting for a key (its standard input stays open and nobody
# types); and in a terminal by itself, where the console is the program's
# alone (as when Explorer starts it, the one case where its window would
# close before the message could be read): there it asks for a key after
# the message and exits once one is typed.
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
# check_terminal NAME WHAT: the console showed the message once, and
# nothing of a stream; standard output stayed empty; the exit status was 1.
check_terminal() {
  local name=$1 what=$2
  # tmux may learn of the exit before it has read the last output.
  wait_until "the message on the console" 10 terminal_has "$name" "$message"
  [ "$(pane_status "$name")" = 1 ] || fail "$what: exit status $(pane_status "$name"), expected 1"
  [ "$(terminal_text "$name" | grep -cxF "$message")" = 1 ] ||
    fail "$what: the console shows '$(terminal_text "$name")', expected the message once"
  ! terminal_text "$name" | grep -qF -e "$LIVEFIR_ANNOUNCEMENT" -e "$LIVEFIR_PROMPT" ||
    fail "$what: the stream was announced"
  [ ! -s "$RUN/$name-stdout" ] || fail "$what: wrote to standard output"
}

hold="Press a key to close this window"
tmux_start shared "wine cmd /c '$exe' >'$RUN/shared-stdout'"
wait_until "livefir.exe to exit on its own from a command prompt" 60 pane_exited shared
check_terminal shared "from a command prompt"
! terminal_has shared "$hold" || fail "from a command prompt: it asked for a key"

tmux_start alone "wine '$exe' >'$RUN/alone-stdout'"
wait_until "the request for a key after the message" 60 terminal_has alone "$hold"
[ "$(terminal_text alone | grep -A1 -xF "$message" | tail -n 1)" = "$hold" ] ||
  fail "console of its own: the request for a key does not follow the message: $(terminal_text alone)"
! pane_exited alone || fail "console of its own: exited without waiting for a key"
tmux_keys alone x
wait_until "livefir.exe to exit after a key" 60 pane_exited alone
check_terminal alone "console of its own"
echo "PASS"
