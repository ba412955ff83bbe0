#!/usr/bin/env bash
# The source tarball CPack makes: one top folder named after the version,
# every file that git tracks in the source tree (when it is a git checkout)
# and nothing from git itself or from a build; and it configures as a
# release build.
#
#   source_test.sh CPACK BUILD_DIR TARBALL SOURCE_DIR
set -euo pipefail
cpack=$1
build=$2
tarball=$3
source_dir=$4
source "$(dirname "$0")/package_test_lib.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/livefir-source.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
rm -f "$tarball"
log=$(cd "$build" && "$cpack" --config CPackSourceConfig.cmake 2>&1) || fail "cpack: $log"
[ -f "$tarball" ] || fail "cpack made no $tarball: $log"

top=$(basename "$tarball" .tar.gz)
tar -tzf "$tarball" | grep -v '/$' >"$scratch/listing"
! grep -v "^$top/" "$scratch/listing" || fail "entries outside $top/"
sed "s|^$top/||" "$scratch/listing" | sort >"$scratch/files"
! grep -E '^(\.git(/|$)|build/|out/)' "$scratch/files" || fail "git's or a build's files are in the tarball"
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$source_dir" ls-files | sort >"$scratch/tracked"
  missing=$(comm -23 "$scratch/tracked" "$scratch/files")
  [ -z "$missing" ] || fail "tracked files missing from the tarball: $missing"
fi
for file in CMakeLists.txt CMakePresets.json LICENSE CHANGELOG.md README.md docs/man/livefir.1; do
  grep -qx "$file" "$scratch/files" || fail "$file is not in the tarball"
done

tar -xzf "$tarball" -C "$scratch"
cmake -S "$scratch/$top" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release -DLIVEFIR_BUILD_TESTS=OFF \
  -DLIVEFIR_BUILD_BENCHMARKS=OFF >"$scratch/configure.log" 2>&1 ||
  fail "the unpacked source does not configure: $(tail -20 "$scratch/configure.log")"
echo "PASS: $(wc -l <"$scratch/files") files in $top/"
