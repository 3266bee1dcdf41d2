#!/usr/bin/env bash
# The whole test command (what .ci/run calls).  First one install of every
# package the run will use, before anything is compiled: after it the run
# installs nothing (VELKOR_ENVIRONMENT_FIXED), so that the toolchain cannot
# change between two builds of one run.  Then each platform's path, each
# platform built once: Linux (preset linux, run step by step so that each
# CTest tier is timed: quick, large, gui, install), the quick benchmark,
# sanitizers, valgrind and fuzzing, Windows under Wine beside ARM under
# qemu; the release files made from those very builds (and built once more
# elsewhere, in the same environment, to check they are reproducible); then
# the Debian packages installed and removed on the host.  Ends with a table of its
# steps and their seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/test-lib.sh
trap step_table EXIT

step "install the packages" scripts/setup.sh all install windows arm
export VELKOR_ENVIRONMENT_FIXED=1

step "linux: configure" cmake --preset linux
step "linux: build" cmake --build --preset linux -j"$(nproc)"
# The quick and install tiers' tests side by side: each tier's longest test
# (velkor_tests, the minimal build) runs beside the rest.
for tier in quick:"$(nproc)" large:1 gui:1 install:"$(nproc)"; do
  step "linux: ${tier%:*} tier" ctest --preset linux -L "${tier%:*}" -j"${tier#*:}"
done
step "linux: package (tarball, Debian packages, lintian)" cpack --preset linux
step "benchmark (quick)" bench/bench.py --quick # keeps it working: asserts no times
step "sanitizers, valgrind, fuzzing" scripts/reliability.sh
# Windows and ARM side by side: their tests run one at a time, much of it
# waiting on an emulator's start, while the other builds.  ARM's output is
# shown when it ends.
arm_log=$(mktemp)
scripts/test-arm.sh >"$arm_log" 2>&1 &
arm_pid=$!
trap 'kill "$arm_pid" 2>/dev/null || true; rm -f "$arm_log"; step_table' EXIT
step "windows: build, tests under Wine, zip (ARM beside it)" scripts/test-windows.sh
arm_status=0
step "arm: the rest of its builds and tests under qemu" wait "$arm_pid" || arm_status=$?
cat "$arm_log"
((arm_status == 0)) || fail "scripts/test-arm.sh"
# Every release file, from the package steps above; signed with a throwaway key.
step "release" scripts/release-checks.sh
step "install on the host" scripts/test-install.sh
