#!/usr/bin/env bash
# Builds livefir and runs the whole test suite under the release, Clang,
# AddressSanitizer+UBSan and ThreadSanitizer presets, then the 32-bit Windows
# build under Wine. Exits non-zero on any failure. The tests build the
# packages too (build/<preset>/packages: the Debian package and the source
# tarball, and the Windows zip) and check them, lintian included.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

jobs=$(nproc)
for preset in ${LIVEFIR_PRESETS:-release clang asan tsan}; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" --label-exclude realtime
  # The real-time tests run on their own once the rest have finished, so that
  # no other test competes with them for the processor. An xrun or a gap that
  # a busy shared machine causes fails one attempt; a test passes only if
  # one of three attempts passes as a whole.
  ctest --preset "$preset" --label-regex realtime --repeat until-pass:3
done

# The 32-bit Windows build, its unit tests and livefir.exe end to end, under
# Wine (LIVEFIR_SKIP_WINDOWS=1 leaves this out). Wine gets a prefix of its
# own, and its server is started and warmed before anything runs a Windows
# program (the build runs none; ctest lists each program's tests by running
# it, then runs them), so that no Wine process outlives a step while holding
# its output open.
if [ "${LIVEFIR_SKIP_WINDOWS:-0}" != 1 ]; then
  echo "=== windows-i686 ==="
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/livefir-wine-prefix.XXXXXX")
  export WINEPREFIX WINEDEBUG=-all
  trap 'wineserver -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
  wineserver -p
  wine cmd /c exit 0 </dev/null >/dev/null 2>&1
  cmake --preset windows-i686 >/dev/null
  cmake --build --preset windows-i686 -j "$jobs"
  # Wine itself now and then crashes a test program on its way out on a
  # busy machine (seen: one that had printed "[  PASSED  ] 1 test" died of
  # SIGSEGV), so a Windows test gets a second attempt; a test that fails
  # twice fails the run.
  ctest --preset windows-i686 -j "$jobs" --repeat until-pass:2
fi
