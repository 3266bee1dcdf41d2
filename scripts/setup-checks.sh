#!/usr/bin/env bash
# scripts/setup.sh's tiers, for CTest (label "quick"), with stand-in
# dpkg-query, dpkg, apt-get and sudo first on the PATH: nothing is installed
# or asked of the network.
#   setup-checks.sh <source dir>
# Every tier of its usage line asks apt-get to install packages (each of them
# reported missing by the stand-in dpkg-query), several tiers in one
# apt-get call; an unknown tier and a tier whose list is missing or empty
# fail with a message; and once a run has fixed its environment
# (VELKOR_ENVIRONMENT_FIXED, as scripts/test.sh sets it after its one
# install), a missing package fails the run, named, and nothing is installed.
# And every script that scripts/test.sh or scripts/release.sh runs, directly
# or through another, asks setup.sh only for packages within its caller's
# one install.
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
  local code=0 setup=$1
  shift
  SETUP_LOG=$scratch/log PATH="$bin:$PATH" bash "$setup" "$@" \
    >/dev/null 2>"$scratch/err" || code=$?
  return "$code"
}
# The test command's own setting must not reach the cases below but the last.
unset VELKOR_ENVIRONMENT_FIXED

setup=$source_dir/scripts/setup.sh
tiers=$(sed -n 's/^# Usage: scripts\/setup.sh \[\(.*\)\]$/\1/p' "$setup" | tr '|' ' ')
[ -n "$tiers" ] || fail "no usage line in $setup"
for tier in $tiers; do
  run_setup "$setup" "$tier" ||
    fail "setup.sh $tier failed: $(cat "$scratch/err")"
  packages=$(sed -n 's/^apt-get .*install -y -q --no-install-recommends -o Dpkg::Options::=--force-unsafe-io //p' \
    "$scratch/log")
  [ -n "$packages" ] || fail "setup.sh $tier asked apt-get for no package:
$(cat "$scratch/log")"
  echo "$tier: $(wc -w <<<"$packages") packages"
done

# The refusals: an unknown tier, a tier whose list is not defined, an empty
# one; none of them asks apt-get for anything.
if run_setup "$setup" no-such-tier; then fail "setup.sh no-such-tier passed"; fi
expect_equal "setup.sh no-such-tier said" \
  "usage: $setup [demo|core|all|windows-build|windows|install|arm|coverage]..." \
  "$(cat "$scratch/err")"
sed 's/^tiers=/unset arm; &/' "$setup" >"$scratch/undefined.sh"
sed 's/^tiers=/arm=(); &/' "$setup" >"$scratch/empty.sh"
for case in undefined:"has no package list" empty:"names no packages"; do
  file=$scratch/${case%%:*}.sh
  if run_setup "$file" arm; then fail "setup.sh arm passed with the list ${case%%:*}"; fi
  grep -q "the tier arm ${case#*:}" "$scratch/err" ||
    fail "setup.sh arm with the list ${case%%:*} said: $(cat "$scratch/err")"
  [ ! -s "$scratch/log" ] || fail "setup.sh arm with the list ${case%%:*}: $(cat "$scratch/log")"
done

# Several tiers: one apt-get install of all their packages, each once.
run_setup "$setup" arm windows-build || fail "setup.sh arm windows-build: $(cat "$scratch/err")"
expect_equal "apt-get install calls for two tiers" 1 \
  "$(grep -c '^apt-get .*install' "$scratch/log")"
packages=$(sed -n 's/^apt-get .*install -y -q --no-install-recommends -o Dpkg::Options::=--force-unsafe-io //p' "$scratch/log")
for package in g++-aarch64-linux-gnu g++-mingw-w64-i686-posix; do
  [[ " $packages " == *" $package "* ]] || fail "setup.sh arm windows-build did not ask for $package: $packages"
done
expect_equal "packages asked twice" "" "$(tr ' ' '\n' <<<"$packages" | sort | uniq -d)"

# An install planted after a run's one install: refused, the package named.
code=0
VELKOR_ENVIRONMENT_FIXED=1 run_setup "$setup" demo || code=$?
expect_equal "setup.sh demo's exit code in a fixed environment" 3 "$code"
[ ! -s "$scratch/log" ] || fail "setup.sh in a fixed environment ran: $(cat "$scratch/log")"
grep -q "xxd.* not installed; this run installs nothing after its first step" "$scratch/err" ||
  fail "setup.sh in a fixed environment said: $(cat "$scratch/err")"
echo "setup.sh: every tier asks for packages, several in one install; unknown, undefined and empty tiers fail; a fixed environment refuses an install and names the package"

# The scripts a caller runs, followed through the scripts they run: each
# one's setup.sh tiers ask for nothing beyond the caller's one install.
asked() { # <setup.sh tier>...: the packages asked for, one a line
  local file="$scratch/asked ${*}"
  if [ ! -e "$file" ]; then
    run_setup "$setup" "$@" || fail "setup.sh $*: $(cat "$scratch/err")"
    sed -n 's/^apt-get .*--force-unsafe-io //p' "$scratch/log" | tr ' ' '\n' | sort -u >"$file"
  fi
  cat "$file"
}
tiers_in() { # <script>: the tiers of its setup.sh lines, one line each
  grep -oE 'scripts/setup\.sh( [a-z][a-z-]*)+$' "$1" | cut -d' ' -f2- || true
}
for caller in test.sh release.sh; do
  mapfile -t install < <(tiers_in "$source_dir/scripts/$caller")
  ((${#install[@]} == 1)) || fail "$caller: not one setup.sh install but ${#install[@]}"
  asked ${install[0]} >"$scratch/installed"
  seen=" $caller " queue=("$caller")
  while ((${#queue[@]})); do
    script=${queue[0]}
    queue=("${queue[@]:1}")
    for called in $(grep -v '^[[:space:]]*#' "$source_dir/scripts/$script" |
      grep -oE 'scripts/[a-z-]+\.sh' | sed 's|scripts/||' | sort -u); do
      [[ $called == setup.sh || $seen == *" $called "* ]] || { seen+="$called "; queue+=("$called"); }
    done
    [ "$script" != "$caller" ] || continue
    while read -r tiers; do
      outside=$(comm -23 <(asked $tiers) "$scratch/installed" | tr '\n' ' ')
      [ -z "$outside" ] ||
        fail "$script's setup.sh $tiers asks for packages outside $caller's one install (setup.sh ${install[0]}): $outside"
    done < <(tiers_in "$source_dir/scripts/$script")
  done
  echo "$caller: the setup tiers of${seen% } are within its one install"
done
