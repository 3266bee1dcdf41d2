#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Usage: scripts/setup.sh [demo|core|all|windows-build|windows|install|arm|coverage]
#   Several tiers may be named: their packages are installed in one go, so
#   apt resolves them together (wine32:i386 may upgrade the host's libc6, and
#   that must happen before anything is compiled, not between two builds).
#   windows-build: the Windows cross builds alone (both Velkor.exe programs,
#            the 64-bit tests, signing): what scripts/windows-zip.sh needs.
#   windows: the Windows cross builds (32-bit Velkor.exe, 64-bit tests), Wine
#            to test them under, qemu for Wine's 32-bit side where the kernel
#            runs no 32-bit programs, and xdotool to press keys in its boxes.
#   install: the manual page's lint, the Debian packages and their checks.
#   coverage: scripts/coverage.sh's build with gcov's counters, and gcovr.
#   arm:     the ARM cross builds (64-bit and 32-bit hard-float), Debian's
#            googletest sources to build for them, and qemu to run them.
# With VELKOR_ENVIRONMENT_FIXED set (scripts/test.sh and scripts/release.sh
# set it once their one install is done), nothing is installed: a package the
# tiers name that is missing fails the run and is named, since an install in
# the middle of a run could change the toolchain under its builds.
set -euo pipefail

# Every tier that builds velkor takes xxHash's header (libxxhash-dev), which
# the build copies into its tree and compiles in, for every system alike.
# demo: what scripts/demo.sh needs to build velkor alone and show the bytes.
demo=(cmake g++ make libxxhash-dev xxd)
core=(cmake g++ make libxxhash-dev pkg-config libgtest-dev libgtk-3-dev xxd)
# The dialog tests show the boxes on a virtual X server (Xvfb) and on a
# headless Weston, each with a D-Bus session (dbus-x11) and the AT-SPI buses
# (at-spi2-core), read them as a screen reader does (python3-pyatspi), press
# keys with xdotool, and read one screenshot (xwd from x11-apps, convert from
# imagemagick) with tesseract.  bench/bench.py: hyperfine, GNU time and Python
# besides xxd and dd, and for its copy-on-write row mkfs.xfs, losetup and
# mount.
desktop=(xvfb xauth xdotool weston dbus-x11 at-spi2-core python3-pyatspi
  fonts-dejavu-core)
# A source seen through FUSE as well as by its own name: bindfs.  Sources
# kept in the target's storage: images of btrfs (btrfs-progs) and XFS.
all=("${core[@]}" "${desktop[@]}" util-linux x11-apps imagemagick
  tesseract-ocr clang libclang-rt-14-dev valgrind hyperfine time python3
  xfsprogs mount bindfs btrfs-progs)
windows=(cmake make g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
         libxxhash-dev googletest wine wine32:i386 wine64
         qemu-user-static xvfb xauth xdotool file util-linux)
# The programs' resources are read back with python3-pefile; the zip is
# checked with unzip, and signed with osslsigncode and a throwaway
# certificate made by openssl.
windows+=(python3 python3-pefile unzip osslsigncode openssl)
# The manual page is checked with mandoc and groff and rendered with man; the
# packages are made with dpkg-shlibdeps and checked with lintian; the boxes of
# the installed programs are found and read through AT-SPI on Xvfb.
install=("${core[@]}" "${desktop[@]}" mandoc groff-base man-db dpkg-dev
         lintian binutils file unzip)
# windows-build: both Velkor.exe programs and the 64-bit tests cross-built,
# without Wine; signing (osslsigncode), and the zip written by Python.
windows_build=(cmake make g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
               libxxhash-dev googletest osslsigncode python3 file)
# ARM: qemu-user-static is installed without the recommended binfmt-support,
# so that it registers nothing on the host; scripts/test-arm.sh registers
# qemu for its own run only.
arm=(cmake make g++-aarch64-linux-gnu g++-arm-linux-gnueabihf libxxhash-dev
     googletest qemu-user-static file binutils util-linux)

# coverage: the core build, read by gcovr (scripts/coverage.sh).
coverage=("${core[@]}" gcovr)

tiers="demo|core|all|windows-build|windows|install|arm|coverage"
usage="usage: $0 [$tiers]..."
(($#)) || set -- core
wanted=()
for tier in "$@"; do
  # Each tier of the usage line is the array of the same name ("-" as "_"): a
  # tier without one, or with an empty one, is refused rather than taken for
  # "nothing to install".
  [[ "|$tiers|" == *"|$tier|"* ]] || { echo "$usage" >&2; exit 2; }
  list=${tier//-/_}
  if [[ "$(declare -p "$list" 2>/dev/null)" != "declare -a "* ]]; then
    echo "$0: the tier $tier has no package list (the array $list)" >&2
    exit 2
  fi
  declare -n tier_packages=$list
  if ((${#tier_packages[@]} == 0)); then
    echo "$0: the tier $tier names no packages" >&2
    exit 2
  fi
  wanted+=("${tier_packages[@]}")
  unset -n tier_packages
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
missing=()
for package in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
    missing+=("$package")
done
((${#missing[@]})) || exit 0
if [ -n "${VELKOR_ENVIRONMENT_FIXED:-}" ]; then
  echo "$0: ${missing[*]} not installed; this run installs nothing after its first step (add the tier to its one install: scripts/setup.sh in scripts/test.sh or scripts/release.sh)" >&2
  exit 3
fi
if [[ " ${missing[*]} " == *:i386* ]] &&
   ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -q
# dpkg's unsafe-io leaves out an fsync per unpacked file, most of an
# install's time on a new machine; a crash in mid-install is apt's to mend
# either way.
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends \
  -o Dpkg::Options::=--force-unsafe-io "${missing[@]}"
