#!/usr/bin/env bash
# The form of livefir.exe: a 32-bit (PE32, i386) console executable that
# needs no DLL beyond those every Windows system has, so that it runs when
# copied alone onto any machine. It does not import TerminateThread: threads
# are only ever ended cooperatively.
#
#   executable_test.sh LIVEFIR_EXE OBJDUMP
set -euo pipefail
exe=$1
objdump=$2

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

headers=$("$objdump" -f "$exe")
private=$("$objdump" -p "$exe")

# what | text that must appear in the headers
required=(
  "PE format for 32-bit x86|file format pei-i386"
  "i386 architecture|architecture: i386"
  "PE32 optional header|010b	(PE32)"
  "console subsystem|(Windows CUI)"
  "imports KERNEL32|DLL Name: KERNEL32.dll"
  "imports WINMM|DLL Name: WINMM"
)
for entry in "${required[@]}"; do
  IFS='|' read -r what text <<<"$entry"
  grep -qiF -- "$text" <<<"$headers"$'\n'"$private" || fail "$what: no '$text' in the headers"
done

# Only system DLLs: the kernel, the multimedia library and the C runtime
# that ships with Windows (msvcrt, or the universal CRT).
while read -r dll; do
  case "${dll,,}" in
    kernel32.dll | winmm.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll) ;;
    *) fail "imports $dll, which is not a system DLL" ;;
  esac
done < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$private")

! grep -qw TerminateThread <<<"$private" || fail "imports TerminateThread"
echo "PASS: $(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$private" | paste -sd ' ' -)"
