#!/usr/bin/env bash
# Builds livefir and runs the whole test suite under the release,
# AddressSanitizer+UBSan and ThreadSanitizer presets. Exits non-zero on any
# failure.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

jobs=$(nproc)
for preset in ${LIVEFIR_PRESETS:-release asan tsan}; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
