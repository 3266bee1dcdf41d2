#!/usr/bin/env bash
# Builds velkor and patches a sample file, showing its bytes before and after.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh core
cmake -S . -B build >/dev/null
cmake --build build --target velkor -j"$(nproc)" >/dev/null

sample=build/sample.bin
data=build/sample-data.bin
printf 'Hello, world! This is a sample file.' > "$sample"
printf '\x01\x02\x03' > "$data"
echo "before:"; xxd "$sample"
echo "+ build/velkor $sample /O7 Velkor \$2E2E /O\$1F @$data"
build/velkor "$sample" /O7 Velkor '$2E2E' '/O$1F' "@$data"
echo "after:"; xxd "$sample"
