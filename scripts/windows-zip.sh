#!/usr/bin/env bash
# Builds both Windows programs and packs the zip for users: Velkor.exe
# (32-bit), x64\Velkor.exe (64-bit) and README.txt, with its SHA256 checksum
# file (<zip>.sha256, as `sha256sum -c` reads it) beside it.
# Usage: scripts/windows-zip.sh OUTDIR
# Writes only the zip and its checksum file into OUTDIR (made if missing).
# Builds in the trees of the windows and windows64 presets, the ones the
# Windows tests run, or in VELKOR_WINDOWS_BUILD/windows and .../windows64
# when that names a folder.  Signs both programs (Authenticode, with
# osslsigncode) when VELKOR_SIGN_PKCS12 names a PKCS#12 file of certificate
# and key: its password in VELKOR_SIGN_PASSWORD, a timestamp server's URL in
# VELKOR_SIGN_TIMESTAMP (else no timestamp).  Without VELKOR_SIGN_PKCS12 the
# programs are not signed, and an earlier build's signing is undone.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
mkdir -p "$1"
outdir=$(cd "$1" && pwd)
pkcs12=${VELKOR_SIGN_PKCS12:-}
[ -z "$pkcs12" ] || pkcs12=$(realpath "$pkcs12")
cd "$(dirname "$0")/.."
scripts/setup.sh windows-build

build32=build-windows build64=build-windows64 options=()
if [ -n "${VELKOR_WINDOWS_BUILD:-}" ]; then
  build32=$VELKOR_WINDOWS_BUILD/windows build64=$VELKOR_WINDOWS_BUILD/windows64
  # Trees of their own need no tests.
  options=(-DVELKOR_TESTS=OFF)
fi
# Given every time, so that a tree signed for an earlier zip is not signed
# for this one unless asked.
sign=(-DVELKOR_SIGN_PKCS12="$pkcs12"
  -DVELKOR_SIGN_TIMESTAMP="${VELKOR_SIGN_TIMESTAMP:-}")

cmake --preset windows64 -B "$build64" --no-warn-unused-cli "${options[@]}" "${sign[@]}" >/dev/null
cmake --build "$build64" --target velkor -j2 >/dev/null
exe64=$(realpath "$build64/Velkor.exe")
cmake --preset windows -B "$build32" -DVELKOR_EXE64="$exe64" "${sign[@]}" \
  >/dev/null
cmake --build "$build32" -j2 >/dev/null
rm -f "$build32"/Velkor-*-win32.zip "$build32"/Velkor-*-win32.zip.sha256
(cd "$build32" && cpack -G ZIP >/dev/null)
zip=$(cd "$build32" && echo Velkor-*-win32.zip)
cp -f "$build32/$zip" "$build32/$zip.sha256" "$outdir/"
echo "$outdir/$zip"
echo "$outdir/$zip.sha256"
