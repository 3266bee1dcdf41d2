#!/usr/bin/env bash
# Makes every release file from the build trees its tests ran in, into
# OUTDIR (default build-release/out), checks them, and checks that the same
# source built again elsewhere gives the same bytes:
#   velkor-<version>-linux-<arch>.tar.gz   for x86_64, arm64 and armhf: the
#       static velkor, its manual page velkor.1 and a short README
#   velkor_<version>_<arch>.deb            for amd64, arm64 and armhf, and
#   velkor-dialog_<version>_amd64.deb      the box helper, built natively only
#   Velkor-<version>-win32.zip             and its .sha256 (scripts/windows-zip.sh)
#   velkor-<version>.buildinfo             the build environment: the commit,
#                                          SOURCE_DATE_EPOCH and the version of
#                                          every package whose files go into a
#                                          shipped program (scripts/buildinfo.sh)
#   SHA256SUMS                             over every other file in OUTDIR
#   SHA256SUMS.asc                         its detached OpenPGP signature, when
#                                          VELKOR_GPG_KEY names a key
# Usage: scripts/release.sh [--tested] [OUTDIR]   (OUTDIR empty or missing)
#   Each platform is built once in its preset's tree (build, build-arm64,
#   build-armhf, build-windows, build-windows64) and tested there, through
#   its workflow preset: Linux natively, ARM under qemu (scripts/test-arm.sh),
#   Windows under Wine (scripts/test-windows.sh).  Each program whose tests
#   ran and passed is recorded by its SHA-256 in tested.sha256 of its tree,
#   with the build environment in environment beside it; a release file
#   holding a program not recorded so is refused, and so is a tree recorded
#   in another environment than this machine's (the package and both
#   versions are named).
#   --tested: the trees were built and tested by this run of scripts/test.sh:
#   package them as they are, building and testing nothing.
#   VELKOR_RECORDS: a folder holding <tree>/tested.sha256 and
#   <tree>/environment to read in place of the trees' own (where
#   scripts/release-checks.sh plants its refusals, leaving the real records
#   alone).
# Then the same source (the files git tracks, as they are in the working
# tree) is copied to another path and built again there without its tests,
# with another umask (002), time zone and locale, and packed: every file and
# SHA256SUMS must be identical (diffoscope shows what differs).  Files are
# dated by the last commit (SOURCE_DATE_EPOCH when set), owned by root, in
# name order.
#   VELKOR_GPG_KEY      an OpenPGP key (its id, fingerprint or address) in
#                       gpg's keyring to sign SHA256SUMS with; a passphrase,
#                       if the key has one, comes from VELKOR_GPG_PASSPHRASE_FILE
#                       (a file holding it), never from the command line
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
trees=$root/build-release

tested_only=""
if [ "${1:-}" = --tested ]; then
  tested_only=1
  shift
fi
[ $# -le 1 ] || { echo "usage: $0 [--tested] [OUTDIR]" >&2; exit 2; }
outdir=${1:-$trees/out}
# The default folder, however it is named, is this script's to empty.
[ "$(realpath -m "$outdir")" != "$(realpath -m "$trees/out")" ] || rm -rf "$outdir"
if [ -d "$outdir" ] && [ -n "$(ls -A "$outdir")" ]; then
  echo "$outdir is not empty: give an empty or new folder" >&2
  exit 2
fi
mkdir -p "$outdir" "$trees"
outdir=$(cd "$outdir" && pwd)

# One install before anything is built; nothing is installed after it.
scripts/setup.sh install arm windows-build
export VELKOR_ENVIRONMENT_FIXED=1
version=$(sed -n 's/^project(velkor VERSION \([0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "No version in CMakeLists.txt's project()" >&2; exit 2; }
commit=$(git rev-parse HEAD 2>/dev/null || echo unknown)
if [ -n "$(git status --porcelain 2>/dev/null)" ]; then
  echo "Note: the working tree has uncommitted changes; the release is built from them."
  commit+=" with uncommitted changes"
fi
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || true)}
[ -n "$SOURCE_DATE_EPOCH" ] ||
  { echo "No git history to date the release by: set SOURCE_DATE_EPOCH" >&2; exit 2; }
export SOURCE_DATE_EPOCH
epoch=$SOURCE_DATE_EPOCH
if [ -n "${VELKOR_GPG_KEY:-}" ]; then
  gpg --batch --list-secret-keys -- "$VELKOR_GPG_KEY" >/dev/null 2>&1 ||
    { echo "VELKOR_GPG_KEY: no secret key $VELKOR_GPG_KEY in gpg's keyring" >&2; exit 2; }
fi

. scripts/test-lib.sh  # fail, record_tested
started=$SECONDS

if [ -z "$tested_only" ]; then
  # Each platform built once and tested on that build.
  forget_tested build
  cmake --workflow --preset linux
  record_tested build/velkor build/velkor-dialog
  scripts/test-arm.sh
  scripts/test-windows.sh
fi
tested_at=$SECONDS

# The SHA-256 of every program whose tests passed, and the environment each
# tree was built and tested in, which must be this machine's: the second
# build below runs here.
records=${VELKOR_RECORDS:-$root}
tested=$trees/tested.sha256
: >"$tested"
for tree in build build-arm64 build-armhf build-windows build-windows64; do
  [ -s "$records/$tree/tested.sha256" ] && [ -s "$records/$tree/environment" ] ||
    fail "$tree has no record of tested programs: run its tests first"
  cat "$records/$tree/tested.sha256" >>"$tested"
  scripts/buildinfo.sh compare "$records/$tree/environment" "the tested build in $tree" ||
    fail "$tree was built and tested in another environment than this one"
done
environment=$records/build/environment

# check_tested <program> <what>: refuses a program whose tests did not pass.
check_tested() {
  local hash
  hash=$(sha256sum "$1" | cut -d' ' -f1)
  grep -q "^$hash " "$tested" ||
    fail "$2 is not a program whose tests passed (its SHA-256 $hash is in no tested.sha256)"
}

# package_linux <source> <preset> <name> <processor> <outdir>: the tarball
# and Debian packages of one built Linux tree.  <name> is the tarball's, the
# processor as its README names it.
package_linux() {
  local src=$1 preset=$2 name=$3 processor=$4 out=$5
  local tree=$src/build
  [ "$preset" = linux ] || tree=$src/build-$preset
  rm -rf "$tree/packages" "$tree/install" "$tree/stage"
  # The packages of the built tree; cpack builds nothing
  # (CMAKE_SKIP_INSTALL_ALL_DEPENDENCY).
  (cd "$src" && cpack --preset "$preset" >/dev/null 2>&1) ||
    fail "cpack --preset $preset in $src"
  local deb unpacked=$tree/packages/unpacked program
  for deb in "$tree"/packages/*.deb; do
    rm -rf "$unpacked"
    dpkg-deb -x "$deb" "$unpacked"
    for program in "$unpacked"/usr/bin/velkor "$unpacked"/usr/libexec/velkor/velkor-dialog; do
      [ ! -e "$program" ] || check_tested "$program" "${deb##*/}: ${program#"$unpacked"}"
    done
    [ ! -e "$out/${deb##*/}" ] || fail "two builds made ${deb##*/}"
    cp "$deb" "$out/"
  done

  local top=velkor-$version-linux-$name
  local stage=$tree/stage/$top
  cmake --install "$tree" --component velkor --prefix "$tree/install" >/dev/null
  mkdir -p "$stage"
  cp "$tree/install/bin/velkor" "$tree/install/share/man/man1/velkor.1" "$stage/"
  check_tested "$stage/velkor" "$top.tar.gz: velkor"
  sed -e "s/@VERSION@/$version/" -e "s/@PROCESSOR@/$processor/" \
    "$src/packaging/README-linux.txt" >"$stage/README"
  chmod 755 "$stage" "$stage/velkor"
  chmod 644 "$stage/velkor.1" "$stage/README"
  tar -C "$tree/stage" --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="@$epoch" -cf - "$top" | gzip -9n >"$out/$top.tar.gz"
}

# package_all <source> <outdir> <environment> [<windows trees>]: every
# release file of the built trees of <source>, the build information of
# <environment> (a list of scripts/buildinfo.sh packages), and SHA256SUMS.
package_all() {
  local src=$1 out=$2
  package_linux "$src" linux x86_64 "x86-64 (amd64)" "$out"
  package_linux "$src" arm64 arm64 "64-bit ARM (aarch64, arm64)" "$out"
  package_linux "$src" armhf armhf "32-bit ARM, hard-float (ARMv7, armhf)" "$out"
  (cd "$src" && VELKOR_WINDOWS_BUILD=${4:-} scripts/windows-zip.sh "$out") >/dev/null
  local zip=$out/Velkor-$version-win32.zip unpacked
  unpacked=$(mktemp -d)
  unzip -q "$zip" -d "$unpacked"
  check_tested "$unpacked/Velkor-$version-win32/Velkor.exe" "${zip##*/}: Velkor.exe"
  check_tested "$unpacked/Velkor-$version-win32/x64/Velkor.exe" "${zip##*/}: x64\\Velkor.exe"
  rm -rf "$unpacked"
  bash "$root/scripts/buildinfo.sh" write "$3" "$commit" "$epoch" "$version" \
    >"$out/velkor-$version.buildinfo"
  (cd "$out" && find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' |
    LC_ALL=C sort | xargs sha256sum -- >SHA256SUMS)
}

package_all "$root" "$outdir" "$environment"
packed=$SECONDS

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
  cmp -s "$scratch/$top/velkor.1" \
    <(sed "s/@PROJECT_VERSION@/$version/" "$root/doc/velkor.1") ||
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

checked=$SECONDS

# The same source built again without its tests, elsewhere: another path,
# umask, time zone, locale and hour, in the environment the build
# information names (compared first, so that a difference names its
# package rather than showing only other bytes).  Its programs must be the
# tested ones too (check_tested), and every file the same.
"$root/scripts/buildinfo.sh" compare "$outdir/velkor-$version.buildinfo" \
  "velkor-$version.buildinfo" ||
  fail "the second build would run in another environment than the first"
again=$(mktemp -d /tmp/velkor-again.XXXXXX)
trap 'rm -rf "$checks" "$again"' EXIT
source2=$again/another/velkor-source
mkdir -p "$source2" "$again/out"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
  tar --null -T - -cf -) | tar -C "$source2" -xf -
(
  umask 002
  export TZ=Asia/Kathmandu LC_ALL=C.UTF-8 LANG=C.UTF-8
  # Unsigned: a signature is made anew at each signing.
  unset VELKOR_SIGN_PKCS12 VELKOR_SIGN_PASSWORD VELKOR_SIGN_TIMESTAMP
  cd "$source2"
  for preset in linux arm64 armhf; do
    cmake --preset "$preset" -DVELKOR_TESTS=OFF >/dev/null
    cmake --build --preset "$preset" -j2 >/dev/null
  done
  bash scripts/buildinfo.sh packages >"$again/environment"
  package_all "$source2" "$again/out" "$again/environment" "$again/windows"
) || fail "the second build, in $source2"
# Signed programs differ from the rebuilt ones by their signatures only: the
# zip is compared through its parts, each program as it was linked.
zip=Velkor-$version-win32.zip
signed=""
[ -z "${VELKOR_SIGN_PKCS12:-}" ] || signed=1
differs=()
[ "$(awk '{print $2}' "$outdir/SHA256SUMS")" = "$(awk '{print $2}' "$again/out/SHA256SUMS")" ] ||
  differs+=(SHA256SUMS)
while read -r _ file; do
  if [ -n "$signed" ] && [[ $file == "$zip" || $file == "$zip.sha256" ]]; then
    continue
  fi
  cmp -s "$outdir/$file" "$again/out/$file" || differs+=("$file")
done <"$outdir/SHA256SUMS"
if [ -n "$signed" ]; then
  unzip -q "$outdir/$zip" -d "$again/first"
  unzip -q "$again/out/$zip" -d "$again/second"
  top=${zip%.zip}
  for pair in "$root/build-windows/Velkor.exe.unsigned:$top/Velkor.exe" \
    "$root/build-windows64/Velkor.exe.unsigned:$top/x64/Velkor.exe" \
    "$again/first/$top/README.txt:$top/README.txt"; do
    cmp -s "${pair%%:*}" "$again/second/${pair#*:}" || differs+=("$zip: ${pair#*:}")
  done
elif ((${#differs[@]} == 0)); then
  cmp -s "$outdir/SHA256SUMS" "$again/out/SHA256SUMS" || differs+=(SHA256SUMS)
fi
if ((${#differs[@]})); then
  echo "The same source built in $source2 gave other files:" >&2
  diff "$outdir/SHA256SUMS" "$again/out/SHA256SUMS" >&2 || true
  for file in "${differs[@]}"; do
    [ -e "$outdir/$file" ] || continue
    echo "--- diffoscope $file (summary)" >&2
    diffoscope --no-progress --text - "$outdir/$file" "$again/out/$file" 2>&1 |
      head -n 60 >&2 || true
  done
  fail "the release is not reproducible: ${differs[*]}"
fi
echo "Reproducible: built again in $source2 (umask 002, Asia/Kathmandu, LC_ALL=C.UTF-8) to the same $(wc -l <"$outdir/SHA256SUMS") files."
rebuilt=$SECONDS

# The checksums signed, detached, when a key is named; gpg reads the
# passphrase from a file, never from an argument.
if [ -n "${VELKOR_GPG_KEY:-}" ]; then
  sign=(gpg --batch --yes --armor --detach-sign --local-user "$VELKOR_GPG_KEY")
  if [ -n "${VELKOR_GPG_PASSPHRASE_FILE:-}" ]; then
    sign+=(--pinentry-mode loopback --passphrase-file "$VELKOR_GPG_PASSPHRASE_FILE")
  fi
  "${sign[@]}" --output "$outdir/SHA256SUMS.asc" "$outdir/SHA256SUMS" ||
    fail "gpg could not sign SHA256SUMS with $VELKOR_GPG_KEY"
  gpg --batch --verify "$outdir/SHA256SUMS.asc" "$outdir/SHA256SUMS" 2>/dev/null ||
    fail "SHA256SUMS.asc does not verify"
fi

echo "Release: tests $((tested_at - started)) s, packing $((packed - tested_at)) s, checks $((checked - packed)) s, second build $((rebuilt - checked)) s."
echo "Release files in $outdir:"
ls -l "$outdir"
