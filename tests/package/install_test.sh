#!/usr/bin/env bash
# `cmake --install` into a scratch prefix: exactly the files a user gets, in
# the folders GNUInstallDirs names, the README with a link to the figure
# that holds where both are installed; the installed livefir-file reports the
# project's version; and the installed systemd user unit names the installed
# program, restarts it on a failure only, and passes `systemd-analyze verify` (which also looks up the man
# page the unit refers to, here the one just installed) without a complaint.
# The installed man pages name the version in their footer, and the
# installed programs carry the hardening the build was configured for
# (HARDENING: see check_hardening).
#
#   install_test.sh BUILD_DIR SOURCE_DIR VERSION HARDENING
set -euo pipefail
build=$1
source_dir=$2
version=$3
hardening=$4
source "$(dirname "$0")/package_test_lib.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/livefir-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" ||
  fail "cmake --install failed: $(cat "$scratch/install.log")"

expected="bin/livefir
bin/livefir-file
share/man/man1/livefir.1
share/man/man1/livefir-file.1
share/doc/livefir/README.md
share/doc/livefir/LICENSE
share/doc/livefir/CHANGELOG.md
share/doc/livefir/response.svg
lib/systemd/user/livefir.service"
same_files "the installation" "$expected" "$(cd "$prefix" && find . -type f | sed 's|^\./||')"
for doc in LICENSE CHANGELOG.md docs/response.svg; do
  cmp -s "$prefix/share/doc/livefir/${doc##*/}" "$source_dir/$doc" ||
    fail "share/doc/livefir/${doc##*/} is not the source's $doc"
done
installed_readme "$prefix/share/doc/livefir" "$source_dir"

for program in livefir livefir-file; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program is not executable"
done
for page in livefir.1 livefir-file.1; do
  grep -q "^\.TH .* \"livefir $version\" " "$prefix/share/man/man1/$page" ||
    fail "share/man/man1/$page does not name version $version: $(grep '^\.TH' "$prefix/share/man/man1/$page")"
done
check_hardening "$hardening" "$prefix/bin/livefir" "$prefix/bin/livefir-file"
got=$("$prefix/bin/livefir-file" --version)
[ "$got" = "livefir-file $version" ] || fail "livefir-file --version says '$got'"

unit=$prefix/lib/systemd/user/livefir.service
grep -qx "ExecStart=$prefix/bin/livefir" "$unit" ||
  fail "the unit does not start the installed program: $(grep '^ExecStart' "$unit")"
unit_exit_statuses "$unit"
mkdir -m 700 "$scratch/runtime"
verdict=$(XDG_RUNTIME_DIR=$scratch/runtime MANPATH=$prefix/share/man \
  systemd-analyze --user verify "$unit" 2>&1) || fail "systemd-analyze verify: $verdict"
# verify passes a unit with settings it could not parse (and ignores), but
# says so: any word from it is a fault.
[ -z "$verdict" ] || fail "systemd-analyze verify: $verdict"

echo "PASS"
(cd "$prefix" && find . -type f | sort)
