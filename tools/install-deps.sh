#!/usr/bin/env bash
# Installs the Debian packages that livefir's build, tests and tools need.
# Runs apt-get only for what is missing; as root, or through sudo.
set -euo pipefail

packages=(
  # A second compiler (the clang preset) keeps the code to the standard.
  g++ clang cmake ninja-build pkg-config
  libasound2-dev libpulse-dev libsndfile1-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-format
  # End-to-end tests and the demo: a private sound server behind ALSA.
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils sox python3
  # The packages and their checks: dpkg-shlibdeps and dpkg-parsechangelog,
  # lintian, the man pages' lint, `file` (which lintian needs),
  # systemd-analyze for the user unit and hardening-check (devscripts) for
  # the programs.
  dpkg-dev lintian mandoc man-db file systemd devscripts
  # The libpulse backend's tests and benchmarks on PipeWire, as desktops run
  # it, and SoX's own pulseaudio driver and its ALSA driver to compare against.
  pipewire pipewire-pulse wireplumber dbus libsox-fmt-pulse libsox-fmt-alsa
  # tools/plot-response.py, which draws docs/response.svg (and the test that
  # draws it again).
  python3-matplotlib
)
# The 32-bit Windows build and its tests under Wine, in a terminal (tmux);
# Wine's 32-bit half comes from the i386 architecture. LIVEFIR_SKIP_WINDOWS=1
# leaves them out, as it leaves out the Windows step of the tests.
windows=false
if [ "${LIVEFIR_SKIP_WINDOWS:-0}" != 1 ]; then
  windows=true
  packages+=(g++-mingw-w64-i686 wine wine32:i386 tmux)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
export DEBIAN_FRONTEND=noninteractive
if $windows && ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${as_root[@]}" dpkg --add-architecture i386
fi
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}" </dev/null
