#!/usr/bin/env bash
# Builds velkor alone (no tests, no box helper) in build-demo/ and patches a
# sample file, showing its bytes before and after.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh demo
cmake --preset demo >/dev/null
cmake --build --preset demo --target velkor -j"$(nproc)" >/dev/null

sample=build-demo/sample.bin
data=build-demo/sample-data.bin
printf 'Hello, world! This is a sample file.' > "$sample"
printf '\x01\x02\x03' > "$data"
echo "before:"; xxd "$sample"
echo "+ build-demo/velkor $sample /O7 Velkor \$2E2E /O\$1F @$data"
build-demo/velkor "$sample" /O7 Velkor '$2E2E' '/O$1F' "@$data"
echo "after:"; xxd "$sample"
