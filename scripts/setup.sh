#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Usage: scripts/setup.sh [core|all]
set -euo pipefail

core=(cmake g++ make libgtest-dev libfltk1.3-dev xxd)
# The dialog tests run on a virtual X server, drive the boxes with xdotool and
# save screenshots (xwd from x11-apps, convert from imagemagick).
all=("${core[@]}" util-linux xvfb xauth xdotool x11-apps imagemagick
  fonts-dejavu-core clang libclang-rt-14-dev valgrind)

case "${1:-core}" in
  core) wanted=("${core[@]}") ;;
  all) wanted=("${all[@]}") ;;
  *) echo "usage: $0 [core|all]" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
