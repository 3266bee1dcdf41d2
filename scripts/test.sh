#!/usr/bin/env bash
# Installs what the tests need, builds and runs every test: the Linux build
# and all its CTest tiers (quick, large, gui, install), the quick benchmark,
# sanitizers, valgrind and fuzzing, the Windows build under Wine, the ARM
# builds under qemu, the release files made from those very builds (and
# built once more elsewhere to check they are reproducible), then the Debian
# packages installed and removed on the host.  Each platform is built once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh all
scripts/setup.sh install

cmake -S . -B build
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure
. scripts/test-lib.sh && record_tested build/velkor build/velkor-dialog
bench/bench.py --quick  # only keeps the benchmark working: asserts no times
scripts/reliability.sh

scripts/test-windows.sh
scripts/test-arm.sh
# Every release file, from the trees tested above; signed with a throwaway key.
scripts/release-checks.sh

scripts/test-install.sh
