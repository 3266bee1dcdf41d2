#!/usr/bin/env bash
# The ARM path: velkor and its tests for 64-bit ARM (workflow preset arm64)
# and 32-bit ARM hard-float (armhf), built with Debian's cross compilers,
# tested under qemu (inside scripts/emulator.sh qemu: the quick tier on both,
# the large-file tier too on armhf, where off_t is 64-bit only by the build's
# flags) and packed (the tarball and the Debian package, of programs whose
# tests passed: scripts/package-checks.sh); each velkor is checked to be
# fully static.
# Usage: scripts/test-arm.sh [arm64|armhf|all] [-- COMMAND...]
#   (default: all).  With a command, builds as usual and then runs the
#   command where ARM programs start, instead of the tests: for example
#   scripts/test-arm.sh armhf -- build-armhf/velkor_tests --gtest_filter=WholeRun.*
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/test-lib.sh  # fail

usage="usage: $0 [arm64|armhf|all] [-- COMMAND...]"
case "${1:-all}" in
  arm64 | armhf) presets=("$1") ;;
  all) presets=(arm64 armhf) ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
command=()
if [ "${2:-}" = -- ]; then
  command=("${@:3}")
elif [ $# -gt 1 ]; then
  echo "$usage" >&2
  exit 2
fi

scripts/setup.sh arm
for preset in "${presets[@]}"; do
  started=$SECONDS
  if ((${#command[@]})); then
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j2
  else
    # Started where ARM programs run: configured, built, tested and packed.
    scripts/emulator.sh qemu cmake --workflow --preset "$preset"
  fi
  # Fully static: no program interpreter, no library to load.
  exe=build-$preset/velkor
  echo "$exe: $(file -b "$exe")"
  if readelf -l "$exe" | grep -q INTERP || readelf -d "$exe" | grep -q NEEDED; then
    fail "$exe is not fully static"
  fi
  ((${#command[@]})) ||
    echo "$preset: built, tested under qemu and packed in $((SECONDS - started)) s."
done
((${#command[@]} == 0)) || scripts/emulator.sh qemu "${command[@]}"
