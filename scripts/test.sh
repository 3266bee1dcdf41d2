#!/usr/bin/env bash
# Installs what the tests need, builds and runs every test: the Linux build,
# then the Windows build under Wine, then every way of installing velkor.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh all

cmake -S . -B build
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure
bench/bench.py --quick  # only keeps the benchmark working: asserts no times
scripts/reliability.sh

scripts/test-windows.sh

scripts/test-install.sh
