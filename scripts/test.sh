#!/usr/bin/env bash
# Installs what the tests need, builds and runs every test: the Linux build
# and all its CTest tiers (quick, large, gui, install), the quick benchmark,
# sanitizers, valgrind and fuzzing, the Windows build under Wine, the ARM
# builds under qemu, the release files, then the Debian packages installed
# and removed on the host.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh all
scripts/setup.sh install

cmake -S . -B build
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure
bench/bench.py --quick  # only keeps the benchmark working: asserts no times
scripts/reliability.sh

scripts/test-windows.sh
scripts/test-arm.sh
scripts/release.sh  # every release file from fresh trees, checked

scripts/test-install.sh
