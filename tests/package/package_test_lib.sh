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

# installed_readme DOC_DIR SOURCE_DIR: the README in DOC_DIR shows the
# response figure by a link that holds there (the figure beside it, the same
# as docs/response.svg), and is the source's README in all else.
installed_readme() {
  local doc_dir=$1 source_dir=$2 links
  links=$(grep -o '](response\.svg)' "$doc_dir/README.md" | wc -l)
  [ "$links" = 1 ] || fail "$doc_dir/README.md links the figure as response.svg $links times, not once"
  if grep -q '](docs/' "$doc_dir/README.md"; then
    fail "$doc_dir/README.md links into a docs/ folder that is not installed"
  fi
  cmp -s "$doc_dir/response.svg" "$source_dir/docs/response.svg" ||
    fail "the figure the installed README links is not docs/response.svg"
  cmp -s <(sed 's|](response\.svg)|](docs/response.svg)|' "$doc_dir/README.md") "$source_dir/README.md" ||
    fail "the installed README.md is not the source's README.md but for the figure's link"
}

# unit_exit_statuses UNIT: the unit restarts livefir on a failure only. Every
# clean stop by a request the program may get (SIGHUP, SIGINT, SIGTERM: exit
# status 128 + the signal's number, as the program ends itself on them) is a
# success; status 1, a device that failed or could not be opened, is not.
unit_exit_statuses() {
  local unit=$1 statuses status
  statuses=" $(sed -n 's/^SuccessExitStatus=//p' "$unit" | tr '\n' ' ') "
  for status in 129 130 143; do
    [[ "$statuses" == *" $status "* ]] ||
      fail "the unit's SuccessExitStatus ($statuses) leaves out $status: a clean stop would restart it"
  done
  [[ "$statuses" != *" 1 "* ]] || fail "the unit counts status 1, a failure, as a success"
  grep -qx 'Restart=on-failure' "$unit" || fail "the unit does not restart on a failure"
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
