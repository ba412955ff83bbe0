# Helpers for the tests that run the Windows executables under Wine: a run
# folder removed on exit, a private PulseAudio daemon, programs in a tmux
# pseudo-terminal, and waits for a condition with a deadline.
#
# Source it from a test script that runs with `set -euo pipefail`.

# The program's facts (the stream, its blocks, the announcement), as the
# build wrote them; CTest names the file in LIVEFIR_FACTS.
# shellcheck source=/dev/null
. "${LIVEFIR_FACTS:?must name livefir-facts.sh of the build}"

RUN=$(mktemp -d "${TMPDIR:-/tmp}/livefir-wine.XXXXXX")
TMUX_SOCKET="$RUN/tmux.sock"
PULSE_PID=""
CLEANUPS=()

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Runs at exit, in reverse order of registration, whatever the outcome.
on_exit() { CLEANUPS+=("$1"); }
run_cleanups() {
  local i
  for ((i = ${#CLEANUPS[@]} - 1; i >= 0; i--)); do eval "${CLEANUPS[i]}" 2>/dev/null || true; done
  rm -rf "$RUN"
}
trap run_cleanups EXIT

# The tests change HOME (the sound server's clients look there); Wine keeps
# the prefix it was given, or the one HOME would have named.
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
mkdir -p "$RUN/home"
export HOME="$RUN/home" XDG_RUNTIME_DIR="$RUN"
# No client may start a sound server of its own.
printf 'autospawn = no\n' >"$RUN/client.conf"
export PULSE_CLIENTCONFIG="$RUN/client.conf"
export PULSE_SERVER="unix:$RUN/no-server"

# wait_until DESCRIPTION SECONDS COMMAND...: polls COMMAND until it succeeds;
# fails the test once SECONDS have passed. The deadline only guards against a
# hang; nothing is asserted about how long the wait took.
wait_until() {
  local what=$1 seconds=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || fail "timed out waiting for $what"
    sleep 0.1
  done
}

# A private PulseAudio daemon with two null sinks: "play", the default sink,
# and "mic", whose monitor is the default source. Whatever is played into
# "mic" is what the default input records; "play.monitor" records the
# default output.
start_pulse() {
  cat >"$RUN/pa.pa" <<PA
load-module module-native-protocol-unix socket=$RUN/pa-native auth-anonymous=1
load-module module-null-sink sink_name=play rate=44100 channels=2 format=s16le
load-module module-null-sink sink_name=mic rate=44100 channels=2 format=s16le
set-default-sink play
set-default-source mic.monitor
PA
  export PULSE_SERVER="unix:$RUN/pa-native"
  pulseaudio -n -F "$RUN/pa.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --realtime=no --high-priority=no --log-target="file:$RUN/pa.log" </dev/null &
  PULSE_PID=$!
  on_exit "kill -TERM $PULSE_PID; wait $PULSE_PID"
  wait_until "the sound server" 20 pactl info >/dev/null 2>&1
}

# tmux_start NAME COMMAND: runs COMMAND (a shell command line) in a new
# pseudo-terminal of 100x30, logging everything written to the terminal and
# recording COMMAND's exit status once it ends. The pane and its screen stay
# after that.
tmux_start() {
  local name=$1 command=$2
  if [ ! -S "$TMUX_SOCKET" ]; then
    tmux -S "$TMUX_SOCKET" -f /dev/null new-session -d -s idle -x 100 -y 30
    on_exit 'tmux -S "$TMUX_SOCKET" kill-server'
  fi
  # Created with its options set and its log attached before the command
  # starts, so that no output is missed.
  tmux -S "$TMUX_SOCKET" new-window -d -n "$name" \
    "tmux -S '$TMUX_SOCKET' wait-for go-$name; $command; echo \$? >'$RUN/$name.status'" \; \
    set-option -w -t "$name" remain-on-exit on \; \
    pipe-pane -t "$name" "cat >>'$RUN/$name.log'" \; \
    wait-for -S "go-$name"
}

tmux_keys() { tmux -S "$TMUX_SOCKET" send-keys -t "$1" "${@:2}"; }
# The exit status of the command in the pane, or nothing while it runs.
pane_status() { cat "$RUN/$1.status" 2>/dev/null || true; }
pane_exited() { [ -s "$RUN/$1.status" ]; }
# What the program wrote to the terminal, without Wine's cursor and display
# control sequences and carriage returns.
terminal_text() { sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' "$RUN/$1.log"; }
terminal_has() { terminal_text "$1" | grep -qF -- "$2"; }
