#!/usr/bin/env bash
# scripts/setup.sh's tiers, for CTest (label "quick"), with stand-in
# dpkg-query, dpkg, apt-get and sudo first on the PATH: nothing is installed
# or asked of the network.
#   setup-checks.sh <source dir>
# Every tier of its usage line asks apt-get to install packages (each of them
# reported missing by the stand-in dpkg-query), an unknown tier and a tier
# whose list is missing or empty fail with a message.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
. "$source_dir/scripts/test-lib.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

bin=$scratch/bin
mkdir "$bin"
# dpkg-query knows no package; apt-get writes its arguments to the log.
printf '#!/bin/sh\nexit 1\n' >"$bin/dpkg-query"
printf '#!/bin/sh\necho "apt-get $*" >>"$SETUP_LOG"\n' >"$bin/apt-get"
printf '#!/bin/sh\n[ "$1" = --print-foreign-architectures ] && echo i386\nexit 0\n' \
  >"$bin/dpkg"
printf '#!/bin/sh\nexec "$@"\n' >"$bin/sudo"
chmod 755 "$bin"/*

# run_setup <setup.sh> <tier>: its exit code; the log and messages in
# $scratch/log and $scratch/err.
run_setup() {
  : >"$scratch/log"
  local code=0
  SETUP_LOG=$scratch/log PATH="$bin:$PATH" bash "$1" "$2" \
    >/dev/null 2>"$scratch/err" || code=$?
  return "$code"
}

setup=$source_dir/scripts/setup.sh
tiers=$(sed -n 's/^# Usage: scripts\/setup.sh \[\(.*\)\]$/\1/p' "$setup" | tr '|' ' ')
[ -n "$tiers" ] || fail "no usage line in $setup"
for tier in $tiers; do
  run_setup "$setup" "$tier" ||
    fail "setup.sh $tier failed: $(cat "$scratch/err")"
  packages=$(sed -n 's/^apt-get .*install -y -q --no-install-recommends //p' \
    "$scratch/log")
  [ -n "$packages" ] || fail "setup.sh $tier asked apt-get for no package:
$(cat "$scratch/log")"
  echo "$tier: $(wc -w <<<"$packages") packages"
done

# The refusals: an unknown tier, a tier whose list is not defined, an empty
# one; none of them asks apt-get for anything.
if run_setup "$setup" no-such-tier; then fail "setup.sh no-such-tier passed"; fi
expect_equal "setup.sh no-such-tier said" \
  "usage: $setup [demo|core|all|windows-build|windows|install|arm]" \
  "$(cat "$scratch/err")"
sed 's/^tier=/unset arm; &/' "$setup" >"$scratch/undefined.sh"
sed 's/^tier=/arm=(); &/' "$setup" >"$scratch/empty.sh"
for case in undefined:"has no package list" empty:"names no packages"; do
  file=$scratch/${case%%:*}.sh
  if run_setup "$file" arm; then fail "setup.sh arm passed with the list ${case%%:*}"; fi
  grep -q "the tier arm ${case#*:}" "$scratch/err" ||
    fail "setup.sh arm with the list ${case%%:*} said: $(cat "$scratch/err")"
  [ ! -s "$scratch/log" ] || fail "setup.sh arm with the list ${case%%:*}: $(cat "$scratch/log")"
done
echo "setup.sh: every tier asks for packages; unknown, undefined and empty tiers fail"
