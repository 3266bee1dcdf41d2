#!/usr/bin/env bash
# The release files made from the trees this run of scripts/test.sh tested
# (scripts/release.sh --tested), after two refusals:
#   - a tree whose tested.sha256 records another program than the one built:
#     the release stops and names the program
#   - a release signed with a throwaway OpenPGP key made here, whose
#     passphrase is read from a file: SHA256SUMS.asc verifies against that
#     key, and the passphrase is in no output of the release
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
  [ ! -e "$scratch/armhf.sha256" ] ||
    mv "$scratch/armhf.sha256" build-armhf/tested.sha256
  rm -rf "$scratch"
}
trap cleanup EXIT

# An armhf velkor that was not tested: its record names other bytes.
mv build-armhf/tested.sha256 "$scratch/armhf.sha256"
echo "$(printf 0%.0s {1..64})  velkor" >build-armhf/tested.sha256
if scripts/release.sh --tested "$scratch/refused" >"$scratch/refused.log" 2>&1; then
  cat "$scratch/refused.log"
  fail "the release took an armhf velkor whose tests did not pass"
fi
grep -q "FAILED: velkor_[0-9.]*_armhf.deb: /usr/bin/velkor is not a program whose tests passed" \
  "$scratch/refused.log" || { cat "$scratch/refused.log"; fail "the refusal did not say why"; }
mv "$scratch/armhf.sha256" build-armhf/tested.sha256
echo "release: an untested program is refused"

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
