#!/usr/bin/env bash
# Times test runs and prints a markdown row for each, with the date and the
# machine (the documents keep no times: they go stale with the machine).
#   scripts/measure-tiers.sh [RUN...]
# RUN is a CTest tier of the build/ tree (quick, gui, install, large, run
# with `ctest --test-dir build -L <tier>`), or windows, arm, release, ci (the
# scripts scripts/test-windows.sh, scripts/test-arm.sh,
# scripts/release-checks.sh, .ci/run); default: the four
# tiers.  A run that fails stops the script.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/test-lib.sh
(($#)) || set -- quick gui install large

command_of() {
  case $1 in
    quick | gui | install | large) echo "ctest --test-dir build -L $1" ;;
    windows) echo "bash scripts/test-windows.sh" ;;
    arm) echo "bash scripts/test-arm.sh" ;;
    release) echo "bash scripts/release-checks.sh" ;;
    ci) echo "bash .ci/run" ;;
    *) fail "unknown run $1" ;;
  esac
}

machine="$(nproc) cores, $(uname -r), load $(cut -d' ' -f1 /proc/loadavg)"
echo "| run | time | measured |"
echo "|---|---:|---|"
for run in "$@"; do
  command=$(command_of "$run")
  start=$EPOCHREALTIME
  $command >/dev/null || fail "$command failed"
  seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  echo "| \`$command\` | $seconds s | $(date -u +%F), $machine |"
done
