#!/usr/bin/env bash
# The form of livefir.exe: a 32-bit (PE32, i386) console executable that
# needs no DLL beyond those every Windows system has, so that it runs when
# copied alone onto any machine. It does not import TerminateThread: threads
# are only ever ended cooperatively. The oldest Windows its header names (the
# OS and subsystem versions, which the loader of an older Windows refuses)
# is the oldest that has every call it imports: not older, or it fails to
# start there with a missing entry point; not newer, or it is refused where
# it would run. It carries the version resource of this VERSION (Explorer's
# Details tab) and a manifest that runs it as the user who starts it and
# names every Windows from Vista to 11 as supported; and ASLR and DEP, as the
# linker sets them by default.
#
#   executable_test.sh LIVEFIR_EXE OBJDUMP WINDRES VERSION
set -euo pipefail
exe=$1
objdump=$2
windres=$3
version=$4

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
  "address space layout randomisation|DYNAMIC_BASE"
  "data execution prevention|NX_COMPAT"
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

# The resources, as windres decompiles them (strings quoted, quotes doubled).
resources=$("$windres" -i "$exe" -O rc) || fail "windres cannot read the resources"
IFS=. read -r major minor patch <<<"$version"
# what | text that must appear in the resources
required=(
  "a version resource|VERSIONINFO"
  "the file version|FILEVERSION $major, $minor, $patch, 0"
  "the product version|PRODUCTVERSION $major, $minor, $patch, 0"
  "the file version's text|VALUE \"FileVersion\", \"$version\""
  "the product version's text|VALUE \"ProductVersion\", \"$version\""
  "the original file name|VALUE \"OriginalFilename\", \"livefir.exe\""
  "a manifest|24 /* RT_MANIFEST */"
  "no elevation|level=\"\"asInvoker\"\""
  "Windows Vista|{e2011457-1546-43c5-a5fe-008deee3d3f0}"
  "Windows 7|{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"
  "Windows 8|{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"
  "Windows 8.1|{1f676c76-80e1-4239-95bb-83d0f6d0da78}"
  "Windows 10 and 11|{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
)
for entry in "${required[@]}"; do
  IFS='|' read -r what text <<<"$entry"
  grep -qF -- "$text" <<<"$resources" || fail "$what: no '$text' in the resources"
done

# The Windows versions that first have calls a program of ours, its C++
# runtime or its thread runtime may import; every other call they import is
# older than 2000 (5.0). name | version
newer_calls=(
  "AcquireSRWLockExclusive|6.0" "AcquireSRWLockShared|6.0" "ReleaseSRWLockExclusive|6.0"
  "ReleaseSRWLockShared|6.0" "InitializeSRWLock|6.0" "InitializeConditionVariable|6.0"
  "SleepConditionVariableCS|6.0" "SleepConditionVariableSRW|6.0" "WakeConditionVariable|6.0"
  "WakeAllConditionVariable|6.0" "GetTickCount64|6.0" "InitOnceExecuteOnce|6.0"
  "InitOnceBeginInitialize|6.0" "InitOnceComplete|6.0" "CreateEventExA|6.0" "CreateEventExW|6.0"
  "CreateMutexExA|6.0" "CreateMutexExW|6.0" "CreateSemaphoreExW|6.0" "GetFinalPathNameByHandleW|6.0"
  "GetFileInformationByHandleEx|6.0" "SetFileInformationByHandle|6.0" "CancelIoEx|6.0"
  "QueryFullProcessImageNameW|6.0" "GetCurrentProcessorNumber|6.0" "FlsAlloc|6.0"
  "TryAcquireSRWLockExclusive|6.1" "TryAcquireSRWLockShared|6.1"
  "GetSystemTimePreciseAsFileTime|6.2" "CreateFile2|6.2"
  "GetNativeSystemInfo|5.1" "AddVectoredExceptionHandler|5.1" "RemoveVectoredExceptionHandler|5.1"
  "GetModuleHandleExA|5.1" "GetModuleHandleExW|5.1"
)
imported=$(sed -n '/DLL Name:/,/^$/p' <<<"$private" | awk 'NF >= 3 && $1 ~ /^[0-9a-f]+$/ { print $3 }')
[ -n "$imported" ] || fail "no imported calls found in the import table"
required=5.0
needed_by="calls of Windows 2000"
for entry in "${newer_calls[@]}"; do
  IFS='|' read -r call version <<<"$entry"
  if grep -qx "$call" <<<"$imported" && [ "$(printf '%s\n%s\n' "$required" "$version" | sort -V | tail -n1)" != "$required" ]; then
    required=$version
    needed_by=$call
  fi
done
header_version() {
  local major minor
  major=$(awk -v f="Major$1" '$1 == f { print $2 + 0 }' <<<"$private")
  minor=$(awk -v f="Minor$1" '$1 == f { print $2 + 0 }' <<<"$private")
  echo "$major.$minor"
}
for field in OSystemVersion SubsystemVersion; do
  got=$(header_version "$field")
  [ "$got" = "$required" ] ||
    fail "the header's $field is $got; the imports need $required ($needed_by)"
done
echo "PASS: imports from $(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$private" | paste -sd ' ' -);" \
  "header and imports agree on Windows $required ($needed_by)"
