#!/usr/bin/env bash
# The layering check on copies of the tree, each with one include planted:
# every include that points up or sideways out of its layer must fail the
# check and be named, and every include the layers allow must pass.
#
#   check_layers_test.sh CHECK_SCRIPT SOURCE_TREE
set -euo pipefail

check=$1
tree=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/livefir-layers.XXXXXX")
trap 'rm -rf "$work"' EXIT

# expected result | file (created if missing) | line appended to it
cases=$(
  cat <<'EOF'
fail|src/platform/console.cpp|#include "audio/wave_device.h"
fail|src/platform/kernel.h|#include "pipeline/stop_signal.h"
fail|src/audio/fake_device.cpp|#include "pipeline/block_queue.h"
fail|src/audio/wave_device.h|#include "dsp/coefficients.h"
fail|src/dsp/filter_kernel.cpp|#include "platform/kernel.h"
fail|src/dsp/coefficients.h|#include "../pipeline/program.h"
fail|src/pipeline/program.cpp|#include "../main.cpp"
fail|src/pipeline/worker_thread.h|#include "../../tests/support/scripted_console.h"
fail|apps/livefir-file/livefir_file.cpp|#include "pipeline/program.h"
fail|apps/livefir-file/progress_bar.h|#include <platform/console.h>
fail|src/extra/helper.h|#include "dsp/coefficients.h"
pass|src/pipeline/program.cpp|#include "audio/fake_device.h"
pass|src/pipeline/block_queue.h|#include "dsp/filter_kernel.h"
pass|src/audio/fake_device.cpp|#include "platform/console.h"
pass|src/dsp/filter_kernel.cpp|#include "madd_kernel.h"
pass|src/main.cpp|#include "platform/console.h"
pass|apps/livefir-file/chunked_filter.cpp|#include "progress_bar.h"
pass|src/platform/kernel_posix.cpp|#include <pthread.h>
pass|src/platform/console.cpp|#include "generated_version.h"
EOF
)

failures=0
run=0
fresh_copy() {
  rm -rf "$work/tree"
  mkdir "$work/tree"
  cp -R "$tree/src" "$tree/apps" "$tree/tests" "$work/tree/"
}

# The tree as it is passes; otherwise every "fail" below would prove nothing.
fresh_copy
if ! bash "$check" "$work/tree" >"$work/out" 2>&1; then
  echo "FAIL: the unchanged tree does not pass the check:"
  cat "$work/out"
  exit 1
fi

while IFS='|' read -r expected file text; do
  run=$((run + 1))
  fresh_copy
  mkdir -p "$(dirname "$work/tree/$file")"
  echo "$text" >>"$work/tree/$file"
  line=$(wc -l <"$work/tree/$file")
  status=0
  bash "$check" "$work/tree" >"$work/out" 2>&1 || status=$?
  verdict=""
  if [ "$expected" = fail ]; then
    if [ "$status" -ne 1 ]; then
      verdict="exit status $status, expected 1"
    elif ! grep -qE "^$file(:$line)?: " "$work/out"; then
      verdict="the output does not name $file:$line"
    fi
  elif [ "$status" -ne 0 ]; then
    verdict="exit status $status, expected 0"
  fi
  if [ -n "$verdict" ]; then
    failures=$((failures + 1))
    echo "FAIL: $file <- $text: $verdict; the check said:"
    sed 's/^/    /' "$work/out"
  fi
done <<<"$cases"

echo "$run planted includes, $failures failed"
[ "$failures" -eq 0 ]
