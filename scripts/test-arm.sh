#!/usr/bin/env bash
# Builds velkor and its tests for 64-bit ARM (preset arm64) and 32-bit ARM
# hard-float (preset armhf) with Debian's cross compilers, checks that each
# velkor is fully static, and runs the tests under qemu's user-mode emulator:
# the quick tier (the whole-run case table among it) on both, the large-file
# tier on armhf, where off_t is 64-bit only by the build's flags.
# Usage: scripts/test-arm.sh [arm64|armhf|all] [-- COMMAND...]
#   (default: all).  With a command, builds as usual and then runs the
#   command where ARM programs start, instead of the tests: for example
#   scripts/test-arm.sh armhf -- build-armhf/velkor_tests --gtest_filter=WholeRun.*
#
# The tests start velkor as a process, also through setpriv, unshare and
# sh, so the kernel must run ARM programs itself: through binfmt_misc
# entries for qemu that live in a private user and mount namespace (Linux
# 6.7 or later), so that the host's binfmt_misc never sees them.  On an
# older kernel the entries are made on the host under names of this run
# (velkor-aarch64-<pid>, velkor-arm-<pid>) and removed when it ends.
# VELKOR_QUICK=1 (scripts/release.sh) runs the quick tier alone on armhf too.
# Each velkor whose tests passed is recorded in tested.sha256 of its tree.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/test-lib.sh  # record_tested

case "${1:-all}" in
  arm64 | armhf) presets=("$1") ;;
  all) presets=(arm64 armhf) ;;
  *) echo "usage: $0 [arm64|armhf|all] [-- COMMAND...]" >&2; exit 2 ;;
esac
command=()
if [ "${2:-}" = -- ]; then
  command=("${@:3}")
elif [ $# -gt 1 ]; then
  echo "usage: $0 [arm64|armhf|all] [-- COMMAND...]" >&2
  exit 2
fi

binfmt=/proc/sys/fs/binfmt_misc
# ELF executables, fixed and position-independent: 64-bit ARM (machine 0xb7)
# and 32-bit ARM (0x28), little-endian.
aarch64_magic='\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
arm_magic='\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

# Registers the two qemu entries, named with suffix $1; `F` opens qemu now,
# so it runs whatever the namespace of the program it starts.
register() {
  echo ":velkor-aarch64$1:M::$aarch64_magic:$mask:/usr/bin/qemu-aarch64-static:F" |
    $sudo tee "$binfmt/register" >/dev/null
  echo ":velkor-arm$1:M::$arm_magic:$mask:/usr/bin/qemu-arm-static:F" |
    $sudo tee "$binfmt/register" >/dev/null
}

# The tests of each preset, run where ARM programs start.  The tests that
# need velkor to run natively (a small address-space limit, the kernel's name
# of a deleted program) skip under the emulator.
run_tests() {
  export VELKOR_TEST_EMULATED=1
  if ((${#command[@]})); then
    "${command[@]}"
    return
  fi
  for preset in "${presets[@]}"; do
    started=$SECONDS
    if [ "$preset" = armhf ] && [ -z "${VELKOR_QUICK:-}" ]; then
      ctest --preset "$preset" -L 'quick|large'
    else
      ctest --preset "$preset" -L quick
    fi
    echo "$preset: tests under qemu took $((SECONDS - started)) s."
  done
}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

if [ "${VELKOR_ARM_NAMESPACE:-}" = private ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt"
  register ""
  run_tests
  exit 0
fi

# What binfmt_misc holds on the host, to compare with at the end.
host_entries() { ls "$binfmt" 2>/dev/null | grep -vx 'register\|status' || true; }
before=$(host_entries)

scripts/setup.sh arm
for preset in "${presets[@]}"; do
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j2
  # Fully static: no program interpreter, no library to load.
  exe=build-$preset/velkor
  echo "$exe: $(file -b "$exe")"
  if readelf -l "$exe" | grep -q INTERP || readelf -d "$exe" | grep -q NEEDED; then
    echo "$exe is not fully static" >&2
    exit 1
  fi
done

holder=""
entry_suffix="" # set when this run made entries on the host
mounted_binfmt=""
cleanup() {
  [ -z "$holder" ] || { kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; } || true
  if [ -n "$entry_suffix" ]; then
    for name in velkor-aarch64 velkor-arm; do
      [ ! -e "$binfmt/$name$entry_suffix" ] ||
        echo -1 | $sudo tee "$binfmt/$name$entry_suffix" >/dev/null || true
    done
    [ -z "$mounted_binfmt" ] || $sudo umount "$binfmt" || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ "$(id -u)" -eq 0 ]; then
  # A user namespace that maps every user to itself, so that the tests that
  # drop to an ordinary user (setpriv) work in it as on the host; only root
  # may write such a map, from outside.  A sleeping process holds the
  # namespaces while the tests enter them.
  unshare --user --mount --propagation private sleep infinity &
  holder=$!
  for _ in $(seq 100); do
    [ "$(readlink /proc/$holder/ns/user)" = "$(readlink /proc/self/ns/user)" ] ||
      break
    sleep 0.05
  done
  echo "0 0 4294967295" >/proc/$holder/uid_map
  echo "0 0 4294967295" >/proc/$holder/gid_map
  enter=(nsenter --target "$holder" --user --mount --wd="$PWD")
else
  # An ordinary user maps only itself, to root: the test that drops to
  # another user then fails, as it cannot in such a namespace.
  enter=(unshare --user --map-root-user --mount --propagation private)
fi
# Whether this kernel gives a user namespace a binfmt_misc of its own: tried
# in a namespace that goes away with the try.
if unshare --user --map-root-user --mount --propagation private \
  sh -c "mount -t binfmt_misc binfmt_misc $binfmt" 2>/dev/null; then
  echo "ARM programs run under qemu, registered in a private namespace: the host is not changed."
  "${enter[@]}" env VELKOR_ARM_NAMESPACE=private "$0" "$@"
else
  echo "ARM programs run under qemu: binfmt_misc entries velkor-aarch64-$$ and velkor-arm-$$ are added for this run and removed at its end."
  if [ ! -e "$binfmt/register" ]; then
    $sudo mount -t binfmt_misc binfmt_misc "$binfmt"
    mounted_binfmt=1
  fi
  entry_suffix=-$$
  register "$entry_suffix"
  run_tests
fi
cleanup
holder="" entry_suffix=""

after=$(host_entries)
if [ "$before" != "$after" ]; then
  echo "The host's binfmt_misc entries changed during the run:" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  exit 1
fi
if ((${#command[@]} == 0)); then
  for preset in "${presets[@]}"; do
    record_tested "build-$preset/velkor"
  done
fi
