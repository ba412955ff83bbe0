#!/usr/bin/env bash
# Builds livefir (release) and runs it on this machine's default audio
# devices. Press space to stop.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target livefir -j "$(nproc)"
exec build/release/src/livefir "$@"
