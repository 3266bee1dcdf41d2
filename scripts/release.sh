#!/usr/bin/env bash
# Makes every release file from fresh build trees, into OUTDIR (default
# build-release/out), and checks them:
#   velkor-<version>-linux-<arch>.tar.gz   for x86_64, arm64 and armhf: the
#       static velkor, its manual page velkor.1 and a short README
#   velkor_<version>_<arch>.deb            for amd64, arm64 and armhf, and
#   velkor-dialog_<version>_amd64.deb      the box helper, built natively only
#   Velkor-<version>-win32.zip             and its .sha256 (scripts/windows-zip.sh)
#   SHA256SUMS                             over every other file in OUTDIR
# Usage: scripts/release.sh [OUTDIR]   (OUTDIR must be empty or missing)
# The build trees are build-release/<arch> (and build-release/windows*),
# made anew on every run.  Files are dated by the last commit
# (SOURCE_DATE_EPOCH when set), owned by root, in a fixed order.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
trees=$root/build-release

outdir=${1:-$trees/out}
[ "$outdir" != "$trees/out" ] || rm -rf "$outdir"
if [ -d "$outdir" ] && [ -n "$(ls -A "$outdir")" ]; then
  echo "$outdir is not empty: give an empty or new folder" >&2
  exit 2
fi
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)

scripts/setup.sh install
scripts/setup.sh arm
if [ -n "$(git status --porcelain 2>/dev/null)" ]; then
  echo "Note: the working tree has uncommitted changes; the release is built from them."
fi
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}

. scripts/test-lib.sh  # fail

# Builds one Linux release tree and puts its tarball and packages in OUTDIR.
#   $1 the name in the tarball's file name, $2 the toolchain file or "" for
#   a native build, $3 the processor as the README names it.
build_linux() {
  local name=$1 tree=$trees/$1 options=(-DVELKOR_TESTS=OFF)
  if [ -n "$2" ]; then
    options+=(-DCMAKE_TOOLCHAIN_FILE="$root/$2" -DVELKOR_DIALOG=OFF)
  else
    options+=(-DVELKOR_DIALOG=ON)
  fi
  rm -rf "$tree"
  cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=Release "${options[@]}" >/dev/null
  cmake --build "$tree" -j2 >/dev/null
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/CMakeCache.txt")

  (cd "$tree" && cpack -G DEB -B "$tree/debs" >/dev/null)
  local deb
  for deb in "$tree"/debs/*.deb; do
    [ ! -e "$outdir/${deb##*/}" ] || fail "two builds made ${deb##*/}"
    cp "$deb" "$outdir/"
  done

  local top=velkor-$version-linux-$name
  local stage=$tree/stage/$top
  cmake --install "$tree" --component velkor --prefix "$tree/install" --strip \
    >/dev/null
  mkdir -p "$stage"
  cp "$tree/install/bin/velkor" "$tree/install/share/man/man1/velkor.1" "$stage/"
  sed -e "s/@VERSION@/$version/" -e "s/@PROCESSOR@/$3/" \
    packaging/README-linux.txt >"$stage/README"
  chmod 755 "$stage" "$stage/velkor"
  chmod 644 "$stage/velkor.1" "$stage/README"
  tar -C "$tree/stage" --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="@$epoch" -cf - "$top" | gzip -9n >"$outdir/$top.tar.gz"
}

build_linux x86_64 "" "x86-64 (amd64)"
build_linux arm64 cmake/aarch64-linux-gnu.cmake "64-bit ARM (aarch64, arm64)"
build_linux armhf cmake/arm-linux-gnueabihf.cmake \
  "32-bit ARM, hard-float (ARMv7, armhf)"

rm -rf "$trees/windows" "$trees/windows64"
VELKOR_WINDOWS_BUILD=$trees scripts/windows-zip.sh "$outdir" >/dev/null

(cd "$outdir" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' |
  LC_ALL=C sort | xargs sha256sum -- >SHA256SUMS)

# The checks: what each file holds, as a user unpacking or installing it
# finds it.
cd "$outdir"
checks=$(mktemp -d)
trap 'rm -rf "$checks"' EXIT
for build in x86_64:amd64:X86-64: arm64:arm64:AArch64:qemu-aarch64-static \
  armhf:armhf:ARM:qemu-arm-static; do
  IFS=: read -r name deb_arch machine emulator <<<"$build"
  top=velkor-$version-linux-$name
  tarball=$top.tar.gz
  listing=$(tar -tzvf "$tarball" | awk '{print $1, $2, $6}')
  [ "$listing" = "drwxr-xr-x 0/0 $top/
-rw-r--r-- 0/0 $top/README
-rwxr-xr-x 0/0 $top/velkor
-rw-r--r-- 0/0 $top/velkor.1" ] || fail "$tarball holds:
$listing"
  scratch=$checks/$name
  mkdir "$scratch"
  tar -xzf "$tarball" -C "$scratch"
  elf=$(readelf -h -l -d "$scratch/$top/velkor")
  grep -Eq "Machine: +$machine\$|Machine: +Advanced Micro Devices $machine\$" <<<"$elf" ||
    fail "$tarball: velkor is not a program for $machine"
  ! grep -Eq 'INTERP|\(NEEDED\)' <<<"$elf" ||
    fail "$tarball: velkor is not fully static"
  cmp -s "$scratch/$top/velkor.1" "$root/doc/velkor.1" ||
    fail "$tarball: velkor.1 is not the manual page"
  grep -q "^velkor $version for Linux on " "$scratch/$top/README" ||
    fail "$tarball: README does not name velkor $version"
  # The shipped program patches a file (under qemu for ARM).
  printf 0123456789 >"$scratch/t.bin"
  (cd "$scratch" && $emulator "$scratch/$top/velkor" t.bin /O2 '$4142' CD \
    2>"$scratch/err") || echo "exit code $?" >>"$scratch/err"
  [ "$(cat "$scratch/t.bin")" = 01ABCD6789 ] && [ ! -s "$scratch/err" ] ||
    fail "$tarball: velkor made $(cat "$scratch/t.bin") ($(cat "$scratch/err"))"

  deb=velkor_${version}_$deb_arch.deb
  [ "$(dpkg-deb -f "$deb" Package Version Architecture)" = "Package: velkor
Version: $version
Architecture: $deb_arch" ] || fail "$deb: $(dpkg-deb -f "$deb" Package Version Architecture)"
  [ -z "$(dpkg-deb -f "$deb" Depends Pre-Depends)" ] ||
    fail "$deb depends on $(dpkg-deb -f "$deb" Depends Pre-Depends)"
done
dialog=velkor-dialog_${version}_amd64.deb
grep -q "^velkor (= $version), " <<<"$(dpkg-deb -f "$dialog" Depends)" ||
  fail "$dialog depends on: $(dpkg-deb -f "$dialog" Depends)"
status=0
# lintian leaves files in its TMPDIR: the checks' own folder.
TMPDIR=$checks lintian --fail-on error,warning ./*.deb >"$trees/lintian.log" 2>&1 ||
  status=$?
grep -v "running with root privileges" "$trees/lintian.log" || true
((status == 0)) || fail "lintian reports errors or warnings"
sha256sum --quiet -c SHA256SUMS || fail "SHA256SUMS does not match"
[ "$(awk '{print $2}' SHA256SUMS)" = "$(LC_ALL=C ls | grep -vx SHA256SUMS)" ] ||
  fail "SHA256SUMS does not cover every file: $(cat SHA256SUMS)"
ls Velkor-"$version"-win32.zip >/dev/null || fail "no Windows zip"

echo "Release files in $outdir:"
ls -l "$outdir"
