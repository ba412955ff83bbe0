#!/usr/bin/env bash
# The Debian package as Debian wants it: its files, its control fields (the
# dependencies being those dpkg-shlibdeps finds for the binaries it holds),
# man pages compressed with gzip -9n and the same as the pages in docs/man
# with the version filled in, a machine-readable copyright file carrying the
# licence, a Debian changelog of this version, the user unit naming the
# installed program and restarting it on a failure only, and lintian's
# verdict: no error and no warning, and not a word about hardening even at
# its most pedantic; its programs carry the hardening the build was
# configured for (HARDENING: see check_hardening).
#
#   deb_test.sh DEB ROOT SOURCE_DIR VERSION HARDENING [COMPILER_ID]
set -euo pipefail
deb=$1
root=$2
source_dir=$3
version=$4
hardening=$5
compiler=${6:-GNU}
source "$(dirname "$0")/package_test_lib.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/livefir-deb.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
doc=usr/share/doc/livefir

expected="usr/bin/livefir
usr/bin/livefir-file
usr/share/man/man1/livefir.1.gz
usr/share/man/man1/livefir-file.1.gz
$doc/README.md
$doc/CHANGELOG.md
$doc/copyright
$doc/changelog.gz
$doc/response.svg
usr/lib/systemd/user/livefir.service"
same_files "the package" "$expected" "$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||')"
# Owned by root, with the modes Debian expects.
while read -r mode owner _ _ _ path; do
  [ "$owner" = root/root ] || fail "$path is owned by $owner"
  case "$mode" in
    d* | -rwxr-xr-x) ;;
    -rw-r--r--) [[ "$path" != ./usr/bin/* ]] || fail "$path is not executable" ;;
    *) fail "$path has mode $mode" ;;
  esac
done < <(dpkg-deb -c "$deb")

# The unit was filled in with the package's prefix, not the build's.
grep -qx 'ExecStart=/usr/bin/livefir' "$root/usr/lib/systemd/user/livefir.service" ||
  fail "the packaged unit does not start /usr/bin/livefir: $(grep '^ExecStart' "$root/usr/lib/systemd/user/livefir.service")"

unit_exit_statuses "$root/usr/lib/systemd/user/livefir.service"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = livefir ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ "$(basename "$deb")" = "livefir_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "the package is named $(basename "$deb")"
mkdir "$scratch/debian"
touch "$scratch/debian/control"
shlibs=$(cd "$scratch" && dpkg-shlibdeps -O "$root/usr/bin/livefir" "$root/usr/bin/livefir-file" 2>/dev/null)
[ "Depends: ${shlibs#shlibs:Depends=}" = "Depends: $(field Depends)" ] ||
  fail "Depends: $(field Depends); dpkg-shlibdeps says ${shlibs#shlibs:Depends=}"

for page in livefir livefir-file; do
  packed=$root/usr/share/man/man1/$page.1.gz
  gzip_as_debian_wants "$packed"
  cmp -s <(gzip -dc "$packed") <(sed "s/@PROJECT_VERSION@/$version/g" "$source_dir/docs/man/$page.1") ||
    fail "$page.1.gz is not docs/man/$page.1 with the version filled in"
done
cmp -s "$root/$doc/response.svg" "$source_dir/docs/response.svg" ||
  fail "$doc/response.svg is not docs/response.svg"
installed_readme "$root/$doc" "$source_dir"

copyright=$root/$doc/copyright
head -n1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable format"
grep -qx 'License: Expat' "$copyright" || fail "the copyright file names no Expat (MIT) licence"
# The licence's text follows as LICENSE has it below its title and
# copyright line: indented by a space, with " ." for a blank line.
sed -n '/^License: Expat$/,$p' "$copyright" | tail -n +2 | sed 's/^ //; s/^\.$//' >"$scratch/licence"
cmp -s "$scratch/licence" <(tail -n +5 "$source_dir/LICENSE") ||
  fail "the copyright file does not carry LICENSE's text"

gzip_as_debian_wants "$root/$doc/changelog.gz"
gzip -dc "$root/$doc/changelog.gz" >"$scratch/changelog"
[ "$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)" = "$version" ] ||
  fail "the Debian changelog's latest version is not $version"

# lintian refuses nothing here but warns when run as root; only its tags count.
lintian --fail-on error,warning --no-tag-display-limit "$deb" >"$scratch/lintian" 2>"$scratch/lintian.err" ||
  fail "lintian: $(cat "$scratch/lintian" "$scratch/lintian.err")"
! grep -E '^(E|W): ' "$scratch/lintian" || fail "lintian has errors or warnings"
echo "lintian: no errors, no warnings$( [ -s "$scratch/lintian" ] && printf '; %s' "$(paste -sd';' "$scratch/lintian")")"

check_hardening "$hardening" "$root/usr/bin/livefir" "$root/usr/bin/livefir-file"
if [ "$hardening" = full ]; then
  # Every tag, info level (-I; hardening-no-bindnow and -no-fortify-functions
  # are info tags) and pedantic and experimental ones included, explained
  # (-i).
  lintian --pedantic -E -I -i --no-tag-display-limit "$deb" >"$scratch/lintian-all" 2>"$scratch/lintian.err" ||
    true # the tags are what counts, and --fail-on above has judged them
  # lintian judges fortification by the libc calls it finds in their checked
  # form, and leaves memcpy and memset out of those it counts. Clang checks
  # those two, but not the variadic ones (snprintf) that GCC checks, so a
  # Clang build that hardening-check has just found fortified can still look
  # unfortified to lintian: for Clang that one tag says nothing.
  ignored='^$'
  [ "$compiler" != Clang ] || ignored=': hardening-no-fortify-functions '
  ! grep -E '^[A-Z]: [^ ]+: hardening-' "$scratch/lintian-all" | grep -Ev "$ignored" ||
    fail "lintian --pedantic -E -I has hardening tags"
  echo "lintian --pedantic -E -I -i: no hardening tags that count$( [ -s "$scratch/lintian-all" ] && printf '; %s' "$(grep -E '^[A-Z]: [^ ]+: ' "$scratch/lintian-all" | paste -sd';')")"
fi
echo "PASS"
