#!/usr/bin/env bash
# Packs the zip for users: Velkor.exe (32-bit), x64\Velkor.exe (64-bit),
# README.txt and THIRD-PARTY-NOTICES.txt (xxHash's license), with its SHA256
# checksum file (<zip>.sha256, as `sha256sum -c` reads it) beside it.
# Usage: scripts/windows-zip.sh OUTDIR
# Writes only the zip and its checksum file into OUTDIR (made if missing).
# Packs the programs built in the trees of the windows and windows64 presets,
# the ones the Windows tests ran (scripts/test-windows.sh), with
# `cpack --preset windows`, which builds nothing: a tree whose programs are
# missing is refused.  With VELKOR_WINDOWS_BUILD naming a folder, both
# programs are first built, without tests, in trees of their own there
# (VELKOR_WINDOWS_BUILD/windows and .../windows64, configured from the same
# presets), as the release's second build and the signing check do; those
# trees run no tests, so their programs are packed against the record in
# VELKOR_WINDOWS_BUILD/windows64/tested.sha256 (the release's second build
# puts the tested trees' there), or, with none there, against the programs
# just built (a zip for the signing check, which no release collects).  Signs
# both programs (Authenticode, with osslsigncode) when VELKOR_SIGN_PKCS12
# names a PKCS#12 file of certificate and key: its password in
# VELKOR_SIGN_PASSWORD, a timestamp server's URL in VELKOR_SIGN_TIMESTAMP
# (else no timestamp).
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
mkdir -p "$1"
outdir=$(cd "$1" && pwd)
if [ -n "${VELKOR_SIGN_PKCS12:-}" ]; then
  VELKOR_SIGN_PKCS12=$(realpath "$VELKOR_SIGN_PKCS12")
  export VELKOR_SIGN_PKCS12
fi
cd "$(dirname "$0")/.."
scripts/setup.sh windows-build

if [ -n "${VELKOR_WINDOWS_BUILD:-}" ]; then
  build32=$VELKOR_WINDOWS_BUILD/windows build64=$VELKOR_WINDOWS_BUILD/windows64
  cmake --preset windows64 -B "$build64" --no-warn-unused-cli -DVELKOR_TESTS=OFF >/dev/null
  cmake --build "$build64" --target velkor -j2 >/dev/null
  exe64=$(realpath "$build64/Velkor.exe")
  cmake --preset windows -B "$build32" -DVELKOR_EXE64="$exe64" >/dev/null
  cmake --build "$build32" -j2 >/dev/null
  [ -e "$build64/tested.sha256" ] ||
    cmake -DRECORD="$build64/tested.sha256" -DPROGRAMS="$exe64;$build32/Velkor.exe" \
      -P cmake/record-tested.cmake
  packages=$build32/packages
  (cd "$build32" && cpack -G ZIP -B "$packages" >/dev/null)
else
  for exe in build-windows/Velkor.exe build-windows64/Velkor.exe; do
    [ -e "$exe" ] || { echo "$exe is not built: run scripts/test-windows.sh first" >&2; exit 1; }
  done
  packages=build-windows/packages
  rm -rf "$packages"
  cpack --preset windows >/dev/null
fi
zip=$(cd "$packages" && echo Velkor-*-win32.zip)
cp -f "$packages/$zip" "$packages/$zip.sha256" "$outdir/"
echo "$outdir/$zip"
echo "$outdir/$zip.sha256"
