#!/usr/bin/env bash
# Builds the Debian package with CPack from the build tree, and extracts it
# into a scratch root for the tests that inspect and run what it holds.
#
#   deb_build.sh CPACK BUILD_DIR DEB ROOT
set -euo pipefail
cpack=$1
build=$2
deb=$3
root=$4
source "$(dirname "$0")/package_test_lib.sh"

rm -rf "$deb" "$root"
log=$(cd "$build" && "$cpack" -G DEB --config CPackConfig.cmake 2>&1) || fail "cpack: $log"
[ -f "$deb" ] || fail "cpack made no $deb: $log"
mkdir -p "$root"
dpkg-deb -x "$deb" "$root"
echo "built $deb"
