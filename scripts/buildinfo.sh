#!/usr/bin/env bash
# The build environment of the shipped programs, written down as Debian's
# .buildinfo does: the same source built with the packages it lists gives
# the same bytes.
#   buildinfo.sh packages
#       every installed package whose files go into a shipped program, one
#       "<package>:<arch> <version>" a line, in name order: the compilers,
#       binutils, the C and C++ libraries (native, mingw-w64 and the ARM cross
#       ones), xxHash's header (compiled into velkor), GTK and its headers
#       for the box helper, CMake, and the tools that pack (dpkg, tar, gzip,
#       xz, Python for the zip, osslsigncode)
#   buildinfo.sh write <environment> <commit> <SOURCE_DATE_EPOCH> <version>
#       the release's build-information file, on standard output, from an
#       environment recorded by `packages`
#   buildinfo.sh compare <recorded> <what>
#       compares the environment recorded in <recorded> (a `packages` list or
#       a build-information file) with this machine's; where they differ,
#       names each package and both versions and exits 1
# A snapshot of Debian's archive for the date a list was made
# (https://snapshot.debian.org) holds every version it names.
set -euo pipefail

# Package name patterns; installed packages matching them are listed.
patterns=(
  'gcc-[0-9]*' 'g++-[0-9]*' 'cpp-[0-9]*' 'libgcc-[0-9]*-dev' 'libgcc-s1'
  'libstdc++-[0-9]*-dev' 'libstdc++6' 'libc6' 'libc6-dev' 'linux-libc-dev'
  'binutils' 'binutils-common' 'binutils-x86-64-linux-gnu' 'libbinutils'
  'libctf0' 'libctf-nobfd0' '*mingw-w64*' '*-aarch64-linux-gnu' '*-arm64-cross'
  '*-arm-linux-gnueabihf' '*-armhf-cross' 'libxxhash-dev' 'libgtk-3-dev'
  'libgtk-3-0'
  'libglib2.0-dev' 'libglib2.0-0' 'libpango1.0-dev' 'libcairo2-dev'
  'libgdk-pixbuf-2.0-dev' 'libatk1.0-dev' 'libharfbuzz-dev' 'pkg-config'
  'cmake' 'cmake-data' 'dpkg' 'dpkg-dev' 'tar' 'gzip' 'xz-utils' 'liblzma5'
  'python3.[0-9]*-minimal' 'osslsigncode'
)

packages() {
  dpkg-query -W -f='${db:Status-Abbrev} ${Package}:${Architecture} ${Version}\n' \
    "${patterns[@]}" 2>/dev/null | awk '$1 == "ii" { print $2, $3 }' |
    LC_ALL=C sort -u
}

# recorded_packages <file>: the package lines of a `packages` list or of a
# build-information file.
recorded_packages() {
  if grep -q '^Installed-Build-Depends:' "$1"; then
    sed -n '/^Installed-Build-Depends:/,/^[^ ]/{s/^ \([^ ]*\) (= \([^)]*\)),\{0,1\}$/\1 \2/p}' "$1"
  else
    cat "$1"
  fi
}

case "${1:-}" in
  packages)
    packages
    ;;
  write)
    (($# == 5)) || { echo "usage: $0 write <environment> <commit> <epoch> <version>" >&2; exit 2; }
    echo "Format: 1.0"
    echo "Source: velkor"
    echo "Version: $5"
    echo "Commit: $3"
    echo "Source-Date-Epoch: $4"
    echo "Build-Architecture: $(dpkg --print-architecture)"
    echo "Build-Origin: $(. /etc/os-release && echo "$PRETTY_NAME")"
    echo "Installed-Build-Depends:"
    awk '{ lines[NR] = " " $1 " (= " $2 ")" }
      END { for (i = 1; i <= NR; i++) print lines[i] (i < NR ? "," : "") }' "$2"
    ;;
  compare)
    (($# == 3)) || { echo "usage: $0 compare <recorded> <what>" >&2; exit 2; }
    differs=$(join -a1 -a2 -e '(none)' -o 0,1.2,2.2 \
      <(recorded_packages "$2" | LC_ALL=C sort) <(packages | LC_ALL=C sort) |
      awk '$2 != $3 { print "  " $1 ": " $2 " in " what ", " $3 " here" }' what="$3")
    if [ -n "$differs" ]; then
      echo "The build environment differs from $3's:" >&2
      echo "$differs" >&2
      exit 1
    fi
    ;;
  *)
    echo "usage: $0 packages | write <environment> <commit> <epoch> <version> | compare <recorded> <what>" >&2
    exit 2
    ;;
esac
