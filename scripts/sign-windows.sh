#!/usr/bin/env bash
# Signs a Windows program in place with Authenticode: the build step that
# -DVELKOR_SIGN_PKCS12=<file> turns on (cmake/windows.cmake).
# Usage: scripts/sign-windows.sh <osslsigncode> <pkcs12 file> <program.exe> [timestamp URL]
# The PKCS#12 file's password is taken from VELKOR_SIGN_PASSWORD (none when
# unset) and handed to osslsigncode through a pipe: it is never on a command
# line, in a file or in the output.  A program that cannot be signed is
# removed, so that no unsigned one passes for signed and the next build
# links it again.  The program as linked is kept beside it as
# <program>.unsigned: a signed program differs from it by its signature
# only, and a rebuild of the same source is compared with that.
set -euo pipefail
osslsigncode=$1 pkcs12=$2 program=$3 timestamp=${4:-}

arguments=(sign -pkcs12 "$pkcs12" -h sha256 -n Velkor)
[ -z "$timestamp" ] || arguments+=(-ts "$timestamp")
signed="$program.signing"
rm -f "$signed"
sign() {
  if [ -n "${VELKOR_SIGN_PASSWORD+set}" ]; then
    # printf is the shell's own: the password is in no process's arguments.
    "$osslsigncode" "${arguments[@]}" \
      -readpass <(printf %s "$VELKOR_SIGN_PASSWORD") "$@"
  else
    "$osslsigncode" "${arguments[@]}" "$@"
  fi
}
if sign -in "$program" -out "$signed" >"$signed.log" 2>&1; then
  cp -f "$program" "$program.unsigned"
  mv -f "$signed" "$program"
  rm -f "$signed.log"
  exit 0
fi
echo "Signing $program with $pkcs12 failed:" >&2
cat "$signed.log" >&2
rm -f "$signed" "$signed.log" "$program" "$program.unsigned"
exit 1
