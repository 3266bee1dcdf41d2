#!/usr/bin/env bash
# Which lines of src/ the tests reach, for reading when the engine changes:
# builds the tree with gcov's counters into build-coverage/ (velkor linked
# dynamically, no box helper), runs the CTest arguments given (default the
# quick tier) and prints gcovr's table of src/, the lines no test reached
# listed beside each file.  It sets no threshold, and the test command does
# not run it.
#   scripts/coverage.sh [CTEST-ARGUMENT...]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/test-lib.sh
scripts/setup.sh coverage
build=build-coverage
cmake --preset coverage >/dev/null
cmake --build --preset coverage -j"$(nproc)" >/dev/null
find "$build" -name '*.gcda' -delete
# The tests run velkor as an ordinary user too: it must be able to add its
# counts.  Where a run still cannot (a file-size limit), libgcov's complaint
# would land in the boxes the tests compare.
find "$build" -type d -name '*.dir' -exec chmod -R a+rwX {} +
umask 0000
export GCOV_ERROR_FILE=/dev/null
(($#)) || set -- -L quick
ctest --test-dir "$build" "$@" ||
  echo "coverage.sh: some tests failed; the lines below are those of the run as it went" >&2
gcovr --root . --filter 'src/' --exclude '.*_test\.cc$' \
  --exclude 'src/test_.*' "$build"
