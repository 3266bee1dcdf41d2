#!/usr/bin/env bash
# Makes every release file into OUTDIR (default build-release/out):
#   velkor-<version>-linux-<arch>.tar.gz   for x86_64, arm64 and armhf: the
#       static velkor, its manual page velkor.1 and a short README
#   velkor_<version>_<arch>.deb            for amd64, arm64 and armhf, and
#   velkor-dialog_<version>_amd64.deb      the box helper, built natively only
#   Velkor-<version>-win32.zip             both Windows programs
#   <each of these>.sha256                 its SHA-256, as sha256sum -c reads it
#   velkor-<version>.buildinfo             the build environment: the commit,
#                                          SOURCE_DATE_EPOCH and the version of
#                                          every package whose files go into a
#                                          shipped program (scripts/buildinfo.sh)
#   SHA256SUMS                             over every other file in OUTDIR
#   SHA256SUMS.asc                         its detached OpenPGP signature, when
#                                          VELKOR_GPG_KEY names a key
# Usage: scripts/release.sh [--packed] [OUTDIR]   (OUTDIR empty or missing)
#   Each platform's preset chain makes its files in its own tree, packed
#   after its tests passed there (configure, build, test, package): `cmake
#   --workflow --preset linux`, scripts/test-arm.sh (arm64, armhf; tests
#   under qemu), scripts/test-windows.sh (windows, then windows64 and the
#   tests of both programs under Wine, then the zip).  Each package step
#   refuses a program whose tests did not pass in its tree
#   (scripts/package-checks.sh).  This script collects those files.
#   --packed: the chains have run already (scripts/test.sh): collect only.
# Then the same source (the files git tracks, as they are in the working
# tree) is copied to another path and built again there without its tests,
# as another user (nobody, when run as root), with umask 002, another time
# zone and locale, at a later time, and packed: every file must be identical
# (diffoscope shows what differs, where installed).
#   VELKOR_REBUILD      the presets built again (default: linux arm64 armhf
#                       windows; scripts/test.sh rebuilds linux alone)
#   VELKOR_GPG_KEY      an OpenPGP key (its id, fingerprint or address) in
#                       gpg's keyring to sign SHA256SUMS with; a passphrase,
#                       if the key has one, comes from VELKOR_GPG_PASSPHRASE_FILE
#                       (a file holding it), never from the command line
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/test-lib.sh # fail

packed=""
[ "${1:-}" != --packed ] || { packed=1; shift; }
[ $# -le 1 ] || { echo "usage: $0 [--packed] [OUTDIR]" >&2; exit 2; }
outdir=${1:-build-release/out}
# The default folder, however it is named, is this script's to empty.
[ "$(realpath -m "$outdir")" != "$(realpath -m build-release/out)" ] || rm -rf "$outdir"
if [ -d "$outdir" ] && [ -n "$(ls -A "$outdir")" ]; then
  echo "$outdir is not empty: give an empty or new folder" >&2
  exit 2
fi
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)
rebuild=(${VELKOR_REBUILD:-linux arm64 armhf windows})

# One install of everything the chains and the rebuild use, before anything
# is built; nothing is installed after it.
scripts/setup.sh all install arm windows
export VELKOR_ENVIRONMENT_FIXED=1
version=$(sed -n 's/^project(velkor VERSION \([0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt's project()"
commit=$(git rev-parse HEAD 2>/dev/null || echo unknown)
if [ -n "$(git status --porcelain 2>/dev/null)" ]; then
  echo "Note: the working tree has uncommitted changes; the release is built from them."
  commit+=" with uncommitted changes"
fi
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || true)}
[ -n "$SOURCE_DATE_EPOCH" ] || fail "no git history to date the release by: set SOURCE_DATE_EPOCH"
export SOURCE_DATE_EPOCH
if [ -n "${VELKOR_GPG_KEY:-}" ]; then
  gpg --batch --list-secret-keys -- "$VELKOR_GPG_KEY" >/dev/null 2>&1 ||
    fail "VELKOR_GPG_KEY: no secret key $VELKOR_GPG_KEY in gpg's keyring"
fi

if [ -z "$packed" ]; then
  cmake --workflow --preset linux
  scripts/test-arm.sh
  scripts/test-windows.sh
fi

# The files of each platform's package step, from its tree's packages folder.
cd "$outdir"
v=$version
for file in linux:velkor-$v-linux-x86_64.tar.gz linux:velkor_${v}_amd64.deb \
  linux:velkor-dialog_${v}_amd64.deb arm64:velkor-$v-linux-arm64.tar.gz \
  arm64:velkor_${v}_arm64.deb armhf:velkor-$v-linux-armhf.tar.gz \
  armhf:velkor_${v}_armhf.deb windows:Velkor-$v-win32.zip; do
  preset=${file%%:*} file=${file#*:}
  packages=$root/build-$preset/packages
  [ "$preset" != linux ] || packages=$root/build/packages
  cp "$packages/$file" "$packages/$file.sha256" . ||
    fail "no $file in $packages: run the $preset preset's chain"
  sha256sum --quiet -c "$file.sha256" || fail "$file.sha256 does not match"
done
scripts=$root/scripts
bash "$scripts/buildinfo.sh" write <(bash "$scripts/buildinfo.sh" packages) "$commit" \
  "$SOURCE_DATE_EPOCH" "$version" >"velkor-$version.buildinfo"
find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%f\n' | LC_ALL=C sort |
  xargs sha256sum -- >SHA256SUMS

# The same source built again without its tests, elsewhere, as another
# user, in another umask, time zone and locale.  Its package steps check its
# programs against the tested trees' records (copied into its trees): they
# must be the tested programs, and every file the same.
again=$(mktemp -d /tmp/velkor-again.XXXXXX)
trap 'rm -rf "$again"' EXIT
source2=$again/another/velkor-source
mkdir -p "$source2" "$again/out"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
  tar --null -T - -cf -) | tar -C "$source2" -xf -
for preset in "${rebuild[@]}"; do
  tree=$source2/build-$preset record=$root/build-$preset/tested.sha256
  case "$preset" in
    linux) tree=$source2/build record=$root/build/tested.sha256 ;;
    # Signed, the tested programs differ from the rebuilt ones: the zip is
    # compared through its parts below.
    windows) tree=$again/windows/windows64 record=$root/build-windows64/tested.sha256
      [ -z "${VELKOR_SIGN_PKCS12:-}" ] || continue ;;
  esac
  mkdir -p "$tree" && cp "$record" "$tree/"
done
as_user=()
if [ "$(id -u)" = 0 ]; then
  chown -R 65534:65534 "$again"
  as_user=(setpriv --reuid 65534 --regid 65534 --clear-groups env HOME="$again")
fi
"${as_user[@]}" bash -c '
  set -euo pipefail
  umask 002
  export TZ=Asia/Kathmandu LC_ALL=C.UTF-8 LANG=C.UTF-8
  # Unsigned: a signature is made anew at each signing.
  unset VELKOR_SIGN_PKCS12 VELKOR_SIGN_PASSWORD VELKOR_SIGN_TIMESTAMP
  again=$1
  shift
  cd "$again/another/velkor-source"
  for preset; do
    if [ "$preset" = windows ]; then
      VELKOR_WINDOWS_BUILD=$again/windows scripts/windows-zip.sh "$again/out" >/dev/null
    else
      cmake --preset "$preset" -DVELKOR_TESTS=OFF >/dev/null
      cmake --build --preset "$preset" -j2 >/dev/null
      cpack --preset "$preset" >/dev/null
      packages=build-$preset/packages
      [ "$preset" != linux ] || packages=build/packages
      cp "$packages"/*.{tar.gz,deb}* "$again/out/"
    fi
  done
' rebuild "$again" "${rebuild[@]}" || fail "the second build, in $source2"
# Signed programs differ from the rebuilt ones by their signatures only: the
# zip is compared through its parts, each program as it was linked.
zip=Velkor-$version-win32.zip
signed=""
[ -z "${VELKOR_SIGN_PKCS12:-}" ] || signed=1
differs=()
for file in $(ls "$again/out"); do
  if [ -n "$signed" ] && [[ $file == "$zip" || $file == "$zip.sha256" ]]; then
    unzip -q "$zip" -d "$again/first"
    unzip -q "$again/out/$zip" -d "$again/second"
    for pair in "$root/build-windows/Velkor.exe.unsigned:Velkor.exe" \
      "$root/build-windows64/Velkor.exe.unsigned:x64/Velkor.exe" \
      "$again/first/${zip%.zip}/README.txt:README.txt" \
      "$again/first/${zip%.zip}/THIRD-PARTY-NOTICES.txt:THIRD-PARTY-NOTICES.txt"; do
      cmp -s "${pair%%:*}" "$again/second/${zip%.zip}/${pair#*:}" || differs+=("$zip: ${pair#*:}")
    done
    rm -rf "$again/first" "$again/second"
  else
    cmp -s "$file" "$again/out/$file" || differs+=("$file")
  fi
done
if ((${#differs[@]})); then
  echo "The same source built in $source2 gave other files:" >&2
  for file in "${differs[@]}"; do
    [ -e "$file" ] && command -v diffoscope >/dev/null || continue
    echo "--- diffoscope $file (summary)" >&2
    diffoscope --no-progress --text - "$file" "$again/out/$file" 2>&1 | head -n 60 >&2 || true
  done
  fail "the release is not reproducible: ${differs[*]}"
fi
echo "Reproducible: ${rebuild[*]} built again in $source2 (${as_user:+user nobody, }umask 002, Asia/Kathmandu, LC_ALL=C.UTF-8) to the same $(ls "$again/out" | wc -l) files."

# The checksums signed, detached, when a key is named; gpg reads the
# passphrase from a file, never from an argument.
if [ -n "${VELKOR_GPG_KEY:-}" ]; then
  sign=(gpg --batch --yes --armor --detach-sign --local-user "$VELKOR_GPG_KEY")
  if [ -n "${VELKOR_GPG_PASSPHRASE_FILE:-}" ]; then
    sign+=(--pinentry-mode loopback --passphrase-file "$VELKOR_GPG_PASSPHRASE_FILE")
  fi
  "${sign[@]}" --output SHA256SUMS.asc SHA256SUMS ||
    fail "gpg could not sign SHA256SUMS with $VELKOR_GPG_KEY"
  gpg --batch --verify SHA256SUMS.asc SHA256SUMS 2>/dev/null || fail "SHA256SUMS.asc does not verify"
fi
echo "Release files in $outdir:"
ls -l
