#!/usr/bin/env bash
# The release files that this run of scripts/test.sh packed
# (scripts/release.sh --packed; the second build of the x86-64 Linux files
# alone), signed with a throwaway OpenPGP key made here, whose passphrase is
# read from a file: SHA256SUMS.asc verifies against that key, a changed
# SHA256SUMS does not, and the passphrase is in no output of the release.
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

# A throwaway signing key, its passphrase with what a shell would expand.
mkdir -m 700 "$GNUPGHOME"
secret=throwawayPassphrase0815
printf '%s\n' "$secret \$HOME \"q\" ; echo" >"$scratch/passphrase"
gpg --batch --pinentry-mode loopback --passphrase-file "$scratch/passphrase" \
  --quick-gen-key "Velkor throwaway release key <release@example.org>" \
  ed25519 sign 1d >"$scratch/gpg.log" 2>&1 || { cat "$scratch/gpg.log"; fail "gpg could not make a key"; }
status=0
VELKOR_GPG_KEY=release@example.org VELKOR_GPG_PASSPHRASE_FILE=$scratch/passphrase \
  VELKOR_REBUILD=linux scripts/release.sh --packed "$outdir" >"$scratch/release.log" 2>&1 ||
  status=$?
cat "$scratch/release.log"
((status == 0)) || fail "scripts/release.sh --packed"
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
