#!/usr/bin/env bash
# The Windows zip CPack makes from the cross build: one folder named after
# the version holding livefir.exe, README.txt and LICENSE.txt and nothing
# else; the texts in Windows line endings, the licence word for word, the
# README naming the oldest Windows the program runs on; and the packaged
# livefir.exe still of the form executable_test.sh checks.
#
#   zip_test.sh CPACK BUILD_DIR ZIP SOURCE_DIR EXECUTABLE_TEST OBJDUMP WINDRES VERSION
set -euo pipefail
cpack=$1
build=$2
zip=$3
source_dir=$4
executable_test=$5
objdump=$6
windres=$7
version=$8
source "$(dirname "$0")/package_test_lib.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/livefir-zip.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
rm -f "$zip"
log=$(cd "$build" && "$cpack" -G ZIP --config CPackConfig.cmake 2>&1) || fail "cpack: $log"
[ -f "$zip" ] || fail "cpack made no $zip: $log"
[ "$(basename "$zip")" = "livefir-$version-win32.zip" ] || fail "the zip is named $(basename "$zip")"

top=$(basename "$zip" .zip)
listing=$(python3 -c 'import sys, zipfile; print("\n".join(n for n in zipfile.ZipFile(sys.argv[1]).namelist() if not n.endswith("/")))' "$zip")
same_files "the zip" "$top/livefir.exe
$top/README.txt
$top/LICENSE.txt" "$listing"
python3 -m zipfile -e "$zip" "$scratch"
folder=$scratch/$top

for text in README.txt LICENSE.txt; do
  [ "$(grep -c $'\r$' "$folder/$text")" = "$(wc -l <"$folder/$text")" ] ||
    fail "$text has lines without Windows line endings"
done
cmp -s <(tr -d '\r' <"$folder/LICENSE.txt") "$source_dir/LICENSE" || fail "LICENSE.txt is not LICENSE"
head -n1 "$folder/README.txt" | tr -d '\r' | grep -qx "livefir $version for Windows" ||
  fail "README.txt does not begin with 'livefir $version for Windows'"
grep -q 'Windows Vista or later' "$folder/README.txt" || fail "README.txt does not say which Windows it needs"

bash "$executable_test" "$folder/livefir.exe" "$objdump" "$windres" "$version"
echo "PASS"
