#!/usr/bin/env bash
# Measures livefir under CPU load: one busy loop per core while it streams a
# minute of audio in real time through a private PulseAudio daemon. Prints
# the xruns it recovered and checks that its output is the filtered input
# with no gap as long as a block. Not part of CTest: it takes a minute, and
# what it measures depends on the machine.
#
#   tests/program/cpu_load.sh [BUILD_DIR [SECONDS]]
#
# BUILD_DIR is a configured build tree (default build/release); SECONDS the
# audio to stream (default 60).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
seconds=${2:-60}

cmake --build "$build" --target program_test >/dev/null
LIVEFIR_LOAD_SECONDS=$seconds "$build/tests/program/program_test" \
  --gtest_filter='CpuLoadTest.*' --gtest_color=no
