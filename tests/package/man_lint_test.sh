#!/usr/bin/env bash
# Each man page renders with no complaint at all: mandoc's lint at its
# strictest (style hints included) and man-db's rendering with groff's
# warnings on both say nothing. Lintian runs the second on every page of a
# Debian package. Each page's footer names the version.
#
#   man_lint_test.sh VERSION PAGE...
set -euo pipefail
source "$(dirname "$0")/package_test_lib.sh"
version=$1
shift
[ $# -gt 0 ] || fail "no pages given"

export LC_ALL=C.UTF-8 MANWIDTH=80
for page in "$@"; do
  [ -s "$page" ] || fail "$page is missing or empty"
  lint=$(mandoc -T lint -W style "$page" 2>&1) || true
  [ -z "$lint" ] || fail "mandoc: $lint"
  rendered=$(mktemp)
  warnings=$(man --warnings -E UTF-8 -l "$page" 2>&1 >"$rendered") ||
    fail "man could not render $page: $warnings"
  [ -z "$warnings" ] || fail "man --warnings on $page: $warnings"
  # Every section a user looks for is there, and the page names its program.
  name=$(basename "$page" .1)
  for section in NAME SYNOPSIS DESCRIPTION KEYS SIGNALS "EXIT STATUS" DIAGNOSTICS ENVIRONMENT FILES \
    EXAMPLES "SEE ALSO"; do
    grep -qx "$section" "$rendered" || fail "$page has no $section section"
  done
  grep -q "^ *$name - " "$rendered" || fail "$page: NAME does not begin with '$name - '"
  tail -n 1 "$rendered" | grep -q "^livefir $version  " ||
    fail "$page: the footer does not begin with 'livefir $version': $(tail -n 1 "$rendered")"
  rm -f "$rendered"
  echo "ok: $page"
done
