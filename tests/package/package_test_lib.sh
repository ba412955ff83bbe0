# Shared by the packaging tests: failing with a reason, and comparing a list
# of files with the one expected.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# same_files WHAT EXPECTED ACTUAL: the two newline-separated lists hold the
# same names (in any order); otherwise fails with what is missing and extra.
same_files() {
  local what=$1 expected actual
  expected=$(sort <<<"$2")
  actual=$(sort <<<"$3")
  if [ "$expected" != "$actual" ]; then
    echo "missing from $what:" >&2
    comm -23 <(echo "$expected") <(echo "$actual") | sed 's/^/  /' >&2
    echo "not expected in $what:" >&2
    comm -13 <(echo "$expected") <(echo "$actual") | sed 's/^/  /' >&2
    fail "$what does not hold the expected files"
  fi
}

# gzip_as_debian_wants FILE: compressed at level 9 with no name and no time
# stamp, so that the same input always gives the same bytes.
gzip_as_debian_wants() {
  local file=$1 header
  header=$(od -An -tx1 -N10 "$file" | tr -d ' \n')
  [ "${header:0:6}" = 1f8b08 ] || fail "$file is not gzip-compressed"
  # FLG (no FNAME, no FCOMMENT), MTIME 0, XFL 2 (the best compression).
  [ "${header:6:2}" = 00 ] || fail "$file keeps a file name in its gzip header (flags ${header:6:2})"
  [ "${header:8:8}" = 00000000 ] || fail "$file has a time stamp in its gzip header"
  [ "${header:16:2}" = 02 ] || fail "$file is not compressed at level 9"
  gzip -t "$file" || fail "$file is damaged"
}

# check_hardening MODE PROGRAM...: hardening-check (devscripts) finds in each
# program the hardening Debian builds its packages with: PIE, the stack
# protector, fortified libc calls, read-only relocations bound at start-up,
# and control-flow protection. MODE is what the build was configured for:
# "full"; "nofortify" for an unoptimised or sanitized build, which leaves
# fortification out; "none" with LIVEFIR_HARDENING off. Prints the report.
check_hardening() {
  local mode=$1 report options=()
  shift
  [ "$mode" != none ] || return 0
  command -v hardening-check >/dev/null || fail "hardening-check is not installed (devscripts)"
  [ "$mode" != nofortify ] || options+=(--nofortify)
  # The linker marks a program as built for control-flow protection only
  # when every object in it is, the C library's start-up files included; on
  # a system whose start-up files are not (Debian 12's), no program is,
  # whatever it was compiled with.
  readelf -n "$(gcc -print-file-name=Scrt1.o)" | grep -q 'x86 feature:.*IBT' ||
    options+=(--nocfprotection)
  report=$(hardening-check "${options[@]}" "$@" 2>&1) || fail "hardening-check ${options[*]}: $report"
  echo "$report"
}
