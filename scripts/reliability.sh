#!/usr/bin/env bash
# The reliability steps of the test command: the whole suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, what those cannot see
# (reads of uninitialised memory) under valgrind, and each fuzz target for a
# bounded time.  Any finding fails the script.  FUZZ_SECONDS sets the time
# per fuzz target (default 30 s of one core, its corpus replayed in full
# first; they run on the cores the sanitizers' suite leaves).  Runs on its own from a fresh clone:
# it installs and builds what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
scripts/setup.sh all

# The sanitizers' tree is built with every core (it holds the fuzz targets
# too: one build of the code under clang's sanitizers).  valgrind needs no
# tree of its own: the linux preset's test program is linked dynamically
# (only velkor is static), so it runs that one.  Then the suite under the
# sanitizers beside the tests under valgrind, each running its tests one at
# a time (the box tests, side by side under the sanitizers on a loaded
# machine, missed their boxes' start), and then the fuzzers.
started=$SECONDS
echo "== builds: sanitizers and fuzz targets; the linux tree's tests for valgrind"
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$jobs"
cmake --preset linux >/dev/null
cmake --build --preset linux -j"$jobs" --target velkor_tests

built=$SECONDS
# The program handles a failed allocation itself.
fuzz_options=allocator_may_return_null=1
# The whole-run target rewrites its scratch files for every input: keep them
# in memory where the machine allows, in a folder of this run's own, removed
# at its end (a fuzzer ends through exit(), which leaves its scratch folder).
fuzz_tmp=$(mktemp -d -p "$([ -d /dev/shm ] && [ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")")
trap 'rm -rf "$fuzz_tmp"' EXIT

# The suite under the sanitizers takes one core for most of this script,
# its tests one at a time, without the checks of the documents and of
# setup.sh, which run none of the program's code (the plain tree runs
# them).  The other cores take valgrind, then the fuzzers.
echo "== AddressSanitizer + UndefinedBehaviorSanitizer, beside valgrind memcheck and then the fuzzers"
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
  LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --preset asan -LE 'large|install' -E 'doc_(map|options|version)|setup_tiers|tested' \
  >build-asan/ctest.log 2>&1 &
asan=$!
trap 'kill "$asan" 2>/dev/null || true; rm -rf "$fuzz_tmp"' EXIT
# The linux tree's test program, linked dynamically: valgrind cannot replace
# the allocator of a static glibc.  It runs what the sanitizers cannot see,
# reads of uninitialised memory: the engine's tests and the whole-run
# tables, whose every case also runs in this process (the programs they
# start run untraced: the same code).
status=0
valgrind -q --error-exitcode=99 --leak-check=full \
  --errors-for-leak-kinds=definite,indirect,possible \
  --show-leak-kinds=definite,indirect,possible \
  build/velkor_tests \
  --gtest_filter='EngineTest.*:MemoryEngine.*:PosixEngine.*:DriverTest.*:WholeRun.*Table' \
  >build/valgrind.log 2>&1 || status=$?
checked=$SECONDS

# Each fuzz target for FUZZ_SECONDS of one core, its corpus replayed in
# full first, as many at once as there are cores beside the sanitizers'.
targets=(number decode run record)
seconds=${FUZZ_SECONDS:-30}
slots=$(($(nproc) - 1))
((slots >= 1)) || slots=1
failed=()
for ((first = 0; first < ${#targets[@]}; first += slots)); do
  pids=()
  wave=("${targets[@]:first:slots}")
  for target in "${wave[@]}"; do
    corpus=build-asan/corpus-$target
    mkdir -p "$corpus"
    echo "-- ${target}_fuzz for ${seconds}s"
    ASAN_OPTIONS=$fuzz_options TMPDIR=$fuzz_tmp \
      build-asan/${target}_fuzz -max_total_time="$seconds" -max_len=1024 \
      -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix=build-asan/$target- "$corpus" fuzz/seeds/$target \
      >build-asan/$target.log 2>&1 &
    pids+=($!)
  done
  for i in "${!wave[@]}"; do
    wait "${pids[$i]}" || failed+=("${wave[$i]}")
  done
done
fuzzed=$SECONDS

asan_status=0
wait "$asan" || asan_status=$?
cat build-asan/ctest.log
((asan_status == 0)) || { echo "the tests under the sanitizers failed" >&2; exit 1; }
((status == 0)) ||
  { tail -50 build/valgrind.log; echo "valgrind found errors" >&2; exit 1; }
tail -3 build/valgrind.log
for target in "${targets[@]}"; do
  if [[ " ${failed[*]} " == *" $target "* ]]; then
    tail -40 build-asan/$target.log
    echo "${target}_fuzz found a fault" >&2
  fi
  grep -E '^stat::number_of_executed_units|^Done' build-asan/$target.log || true
done
((${#failed[@]} == 0)) || exit 1
echo "reliability: builds $((built - started)) s, valgrind $((checked - built)) s and fuzzing $((fuzzed - checked)) s beside the sanitizers' $((SECONDS - built)) s"
echo "reliability: 3 passed, 0 failed"
