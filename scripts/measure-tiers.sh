#!/usr/bin/env bash
# Times test runs and writes each time into the table of doc/testing.md's
# "Measured times" (the lines between its "times:" markers), with the date
# and the machine; rows of runs not named keep their last measurement.
#   scripts/measure-tiers.sh [RUN...]
# RUN is a CTest tier of the build/ tree (quick, gui, install, large, run
# with `ctest --test-dir build -L <tier>`), or windows, arm, release, ci (the
# scripts scripts/test-windows.sh, scripts/test-arm.sh,
# scripts/release-checks.sh, .ci/run); default: the four
# tiers.  A run that fails is not written.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/test-lib.sh
doc=doc/testing.md
grep -q '^<!-- times: begin -->$' "$doc" && grep -q '^<!-- times: end -->$' "$doc" ||
  fail "$doc has no times: markers"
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
for run in "$@"; do
  command=$(command_of "$run")
  echo "== $command"
  start=$EPOCHREALTIME
  $command >/dev/null
  seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  row="| \`$command\` | $seconds s | $(date -u +%F), $machine |"
  # The row replaces the run's old one, or joins the end of the table.
  awk -v command="\`$command\`" -v row="$row" '
    /^<!-- times: end -->$/ && !done { print row; done = 1 }
    index($0, "| " command " |") == 1 { if (!done) print row; done = 1; next }
    { print }
  ' "$doc" >"$doc.new"
  mv "$doc.new" "$doc"
done
