#!/usr/bin/env bash
# The release files made from the trees this run of scripts/test.sh tested
# (scripts/release.sh --tested), after three refusals, each planted in a
# copy of the records (VELKOR_RECORDS), never in the trees' own:
#   - a tree whose tested.sha256 records another program than the one built:
#     the release stops and names the program
#   - a tree recorded in an environment that differs from this machine's in
#     one package's version (a stand-in for a host upgraded between the
#     tested build and the second build): the release stops and names the
#     package and both versions
#   - a tree configured with its tests off: the test step of every platform's
#     preset fails on it ("No tests were found"), so nothing is recorded
# and a release signed with a throwaway OpenPGP key made here, whose
# passphrase is read from a file: SHA256SUMS.asc verifies against that key,
# and the passphrase is in no output of the release.
# Usage: scripts/release-checks.sh [OUTDIR]   (default build-release/out)
# Leaves no gpg-agent running and no key in the user's keyring.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/test-lib.sh
outdir=${1:-build-release/out}
scratch=$(mktemp -d)
export GNUPGHOME=$scratch/gnupg
cleanup() {
  [ -d "$GNUPGHOME" ] && gpgconf --kill gpg-agent 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# plant_records <name>: a copy of every tree's records in $scratch/<name>.
plant_records() {
  local tree
  for tree in build build-arm64 build-armhf build-windows build-windows64; do
    mkdir -p "$scratch/$1/$tree"
    cp "$tree/tested.sha256" "$tree/environment" "$scratch/$1/$tree/"
  done
}

# expect_refused <name> <what> <pattern>: the release with the records of
# <name> fails, saying <pattern>.
expect_refused() {
  if VELKOR_RECORDS=$scratch/$1 scripts/release.sh --tested "$scratch/$1-out" \
    >"$scratch/$1.log" 2>&1; then
    cat "$scratch/$1.log"
    fail "the release took $2"
  fi
  grep -q -- "$3" "$scratch/$1.log" || { cat "$scratch/$1.log"; fail "the refusal of $2 did not say why"; }
}

# An armhf velkor that was not tested: its record names other bytes.
plant_records untested
echo "$(printf 0%.0s {1..64})  velkor" >"$scratch/untested/build-armhf/tested.sha256"
expect_refused untested "an armhf velkor whose tests did not pass" \
  "FAILED: velkor_[0-9.]*_armhf.deb: /usr/bin/velkor is not a program whose tests passed"
echo "release: an untested program is refused"

# One package of the recorded environment at another version.
plant_records upgraded
planted=$(awk '$1 ~ /^libc6-dev:/ { print $1; exit }' "$scratch/upgraded/build-armhf/environment")
[ -n "$planted" ] || fail "no libc6-dev in the recorded environment"
sed -i "s/^\($planted\) .*/\1 0.0-planted/" "$scratch/upgraded/build-armhf/environment"
expect_refused upgraded "a tree built in another environment" \
  "  $planted: 0.0-planted in the tested build in build-armhf, .* here"
echo "release: a tree built in another environment is refused, and $planted named"

# A tree without tests: no preset's test step passes on it.  The trees are
# configured, with their tests off, at the presets' own places in a copy of
# the source, since a test preset always runs its configure preset's tree.
untested=$scratch/untested-source
mkdir -p "$untested"
git ls-files -z | xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
  tar --null -T - -cf - | tar -C "$untested" -xf -
for preset in linux windows64 arm64 armhf; do
  (cd "$untested" && cmake --preset "$preset" -DVELKOR_TESTS=OFF -DVELKOR_DIALOG=OFF) \
    >"$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log"; fail "cmake --preset $preset with the tests off"; }
  if (cd "$untested" && ctest --preset "$preset") >"$scratch/ctest.log" 2>&1; then
    cat "$scratch/ctest.log"
    fail "the test preset $preset passed a tree without tests"
  fi
  grep -q "No tests were found" "$scratch/ctest.log" ||
    { cat "$scratch/ctest.log"; fail "the test preset $preset: not refused for want of tests"; }
done
echo "release: a tree without tests fails every platform's test step"

# A throwaway signing key, its passphrase with what a shell would expand.
mkdir -m 700 "$GNUPGHOME"
secret=throwawayPassphrase0815
printf '%s\n' "$secret \$HOME \"q\" ; echo" >"$scratch/passphrase"
gpg --batch --pinentry-mode loopback --passphrase-file "$scratch/passphrase" \
  --quick-gen-key "Velkor throwaway release key <release@example.org>" \
  ed25519 sign 1d >"$scratch/gpg.log" 2>&1 || { cat "$scratch/gpg.log"; fail "gpg could not make a key"; }
status=0
VELKOR_GPG_KEY=release@example.org VELKOR_GPG_PASSPHRASE_FILE=$scratch/passphrase \
  scripts/release.sh --tested "$outdir" >"$scratch/release.log" 2>&1 || status=$?
cat "$scratch/release.log"
((status == 0)) || fail "scripts/release.sh --tested"
! grep -qF "$secret" "$scratch/release.log" ||
  fail "the passphrase is in the release's output"
# As a user checks a download: the signature, then the files.
gpg --batch --verify "$outdir/SHA256SUMS.asc" "$outdir/SHA256SUMS" \
  >"$scratch/verify" 2>&1 || { cat "$scratch/verify"; fail "SHA256SUMS.asc does not verify"; }
grep -q 'Good signature from "Velkor throwaway release key' "$scratch/verify" ||
  { cat "$scratch/verify"; fail "SHA256SUMS.asc: not the throwaway key's signature"; }
(cd "$outdir" && sha256sum -c SHA256SUMS >/dev/null) || fail "sha256sum -c SHA256SUMS"
# A changed list fails the signature.
sed 's/^./0/' "$outdir/SHA256SUMS" >"$scratch/SHA256SUMS"
if gpg --batch --verify "$outdir/SHA256SUMS.asc" "$scratch/SHA256SUMS" 2>/dev/null; then
  fail "SHA256SUMS.asc verifies a changed SHA256SUMS"
fi
echo "release: SHA256SUMS.asc verifies with the throwaway key; the passphrase is in no output"
