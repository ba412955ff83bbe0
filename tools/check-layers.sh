#!/usr/bin/env bash
# Fails when a source file of livefir includes a header from a layer above
# its own, or from outside the layers it may use.
#
#   tools/check-layers.sh [TREE]     (TREE: the repository root; default this one)
#
# Each file under src/ and apps/ belongs to the layer of its folder. An
# include is found as the compiler finds it: beside the including file first
# (quoted form only), then under src/. An include that names no file of the
# tree (a system or generated header) is not ours and is left alone. Prints
# every offending include as FILE:LINE and exits 1 if there is one.
set -euo pipefail

root=$(cd "${1:-$(dirname "$0")/..}" && pwd -P)
cd "$root"

# The folders whose files a file may include, by where the file is. A file
# anywhere else under src/ or apps/ is in no layer, and is reported.
may_include() {
  case $1 in
    src/platform/*) echo src/platform ;;
    src/audio/*) echo src/platform src/audio ;;
    src/dsp/*) echo src/dsp ;;
    src/pipeline/*) echo src/platform src/audio src/dsp src/pipeline ;;
    src/main.cpp | src/livefir.rc.in | src/livefir.exe.manifest.in) echo src ;;
    apps/livefir-file/*) echo src/dsp apps/livefir-file ;;
    apps/livefir-facts/*) echo src/platform src/audio src/dsp src/pipeline ;;
    *) return 1 ;;
  esac
}

for layer in src/platform src/audio src/dsp src/pipeline apps/livefir-file; do
  [ -d "$layer" ] || { echo "check-layers: $root has no $layer" >&2; exit 2; }
done

faults=0
checked=0
while IFS= read -r -d '' file; do
  case $file in */CMakeLists.txt | *.cmake | *.md) continue ;; esac
  checked=$((checked + 1))
  if ! allowed=$(may_include "$file"); then
    echo "$file: belongs to no layer (give its folder a rule in tools/check-layers.sh)"
    faults=$((faults + 1))
    continue
  fi
  # Lines of the form: 12:#include "platform/kernel.h" (or <...>).
  while IFS=: read -r line directive; do
    [[ $directive =~ include[[:space:]]*([<\"])([^\">]*) ]] || continue
    name=${BASH_REMATCH[2]}
    candidates=("src/$name")
    if [ "${BASH_REMATCH[1]}" = '"' ]; then candidates=("${file%/*}/$name" "src/$name"); fi
    target=""
    for candidate in "${candidates[@]}"; do
      if [ -f "$candidate" ]; then
        target=$(realpath --relative-to=. "$candidate")
        break
      fi
    done
    if [ -z "$target" ] || [[ $target == ../* ]]; then continue; fi
    ok=false
    for folder in $allowed; do
      if [[ $target == "$folder"/* ]]; then ok=true; fi
    done
    if ! $ok; then
      echo "$file:$line: includes $target, which its layer may not use (allowed: $allowed)"
      faults=$((faults + 1))
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]' "$file" || true)
done < <(find src apps -type f -print0 | sort -z)

if [ "$checked" -eq 0 ]; then
  echo "check-layers: no source files under $root" >&2
  exit 2
fi
if [ "$faults" -ne 0 ]; then
  echo "check-layers: $faults include(s) point outside their layer" >&2
  exit 1
fi
echo "check-layers: $checked files, every include within its layer"
