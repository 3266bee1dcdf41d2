#!/usr/bin/env bash
# The install checks that change nothing on the host, one at a time, for
# CTest (label "install"):
#   install-checks.sh <check> <source dir> <build dir>
# checks:
#   manpage     mandoc and groff lint the manual page clean; man renders it
#   minimal     a build without the box helper and without GoogleTest patches
#               and reports on standard error
#   subproject  inside another project the tests are off
#   prefix      cmake --install into a scratch prefix: the files, the manual
#               page, a patch with the installed velkor, and its boxes shown
#               by the installed helper, read through AT-SPI
# (the packages are checked by the package step: scripts/package-checks.sh)
# and, for scripts/test-install.sh, which runs the packages it installed:
#   install-checks.sh installed <source dir> <velkor> <its helper>
#               a patch with <velkor>, and its boxes shown by <its helper>
# Each works in a scratch folder of its own and removes it on exit.  Exits 77
# (CTest's skip) after one line where a program it needs is not installed
# (scripts/setup.sh install installs them all).
set -euo pipefail
check=$1
source_dir=$(cd "$2" && pwd)
[ "$check" = installed ] || build_dir=$(cd "$3" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

. "$(dirname "${BASH_SOURCE[0]}")/test-lib.sh"

# need <program> <package>...: skips the check where a program is missing.
need() {
  while (($#)); do
    command -v "$1" >/dev/null ||
      { echo "SKIPPED: $1 is missing (Debian package $2)"; exit 77; }
    shift 2
  done
}

usage_text='Syntax:
  Velkor { /F<Filename> [/S] [/O<Offset>] <Source> }
  Velkor [/S] <Filename> [/O<Offset>] <Source>

  - <Filename>:  File in which to performe the replacement
  - <Offset>:  <DecNr> | $<HexNr> | 0<OctNr>
  - <Source>:  <String> | $<HexString> | @<Filename>'

# A patch with <velkor> and no display: the bytes, and nothing printed.
expect_patches() {
  local velkor=$1
  printf '0123456789' >"$scratch/t.bin"
  (cd "$scratch" && env -u DISPLAY -u WAYLAND_DISPLAY "$velkor" t.bin /O2 \
    '$414243' DEF >stdout 2>stderr)
  expect_equal "$velkor: patched file" "01ABCDEF89" "$(cat "$scratch/t.bin")"
  expect_equal "$velkor: output" "" "$(cat "$scratch/stdout" "$scratch/stderr")"
}

# expect_installed_works <velkor> <helper>: a patch, then a failing run whose
# boxes must be shown by <helper>, found, read and closed through AT-SPI on a
# desktop of their own; the test checks which program shows each box.
expect_installed_works() {
  expect_patches "$1"
  local status=0
  /usr/bin/python3 "$source_dir/src/dialog-gtk_test.py" --velkor "$1" \
    --dialog "$2" InstalledBoxes || status=$?
  ((status == 0)) || exit "$status"
}

case "$check" in
manpage)
  need mandoc mandoc groff groff-base man man-db
  page=$build_dir/velkor.1  # with the version of project()
  # mandoc at its strictest level (style) and groff with all its warnings.
  lint=$(mandoc -T lint -W style "$page" 2>&1) || fail "mandoc -T lint: $lint"
  expect_equal "mandoc -T lint -W style" "" "$lint"
  expect_equal "groff -man -ww -z" "" "$(groff -man -ww -z "$page" 2>&1)"
  rendered=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$page" 2>&1)
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS SOURCES "EXIT STATUS" \
    DIAGNOSTICS ENVIRONMENT FILES EXAMPLES LIMITS; do
    grep -qx "$section" <<<"$rendered" || fail "man -l: no section $section"
  done
  for line in "velkor - overwrite bytes inside existing files" \
    "Wrong source specified!" "Wrong file specified!" \
    "Couldn't write to file!" "Offset bigger then file size!" \
    "velkor /F/tmp/t.bin @/tmp/d.bin" "<prefix>/libexec/velkor/velkor-dialog"; do
    grep -qxF "$line" <<<"$(sed 's/^ *//' <<<"$rendered")" ||
      fail "man -l: no line \"$line\""
  done
  # The usage text as the program prints it, indented as an example.
  expect_equal "man -l: the usage text" "$usage_text" \
    "$(awk '/^ *Syntax:$/ {n = 7} n-- > 0' <<<"$rendered" | sed 's/^ \{14\}//')"
  ;;

minimal)
  minimal=$scratch/minimal
  cmake -S "$source_dir" -B "$minimal" -DVELKOR_DIALOG=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$scratch/configure.log"
  expect_equal "configure lines about what is left out" \
    "-- VELKOR_DIALOG is OFF: building without the dialog helper (velkor reports on standard error)
-- GoogleTest not found: building without the tests" \
    "$(grep -e 'dialog helper' -e GoogleTest "$scratch/configure.log")"
  cmake --build "$minimal" -j"$(nproc)" >/dev/null
  [ -x "$minimal/velkor" ] || fail "the minimal build made no velkor"
  for left_out in velkor-dialog velkor_tests; do
    [ ! -e "$minimal/$left_out" ] || fail "the minimal build made $left_out"
  done
  expect_patches "$minimal/velkor"
  # With a display named but no helper, the message still reaches the user.
  (cd "$scratch" && DISPLAY=:2147483 "$minimal/velkor" t.bin '$zz' 2>stderr)
  expect_equal "minimal build: messages on standard error" \
    "velkor: Wrong source specified!
\$zz
velkor: $usage_text" "$(cat "$scratch/stderr")"
  ;;

subproject)
  mkdir -p "$scratch/outer"
  cat >"$scratch/outer/CMakeLists.txt" <<OUTER
cmake_minimum_required(VERSION 3.25)
project(outer LANGUAGES CXX)
add_subdirectory("$source_dir" velkor)
OUTER
  cmake -S "$scratch/outer" -B "$scratch/outer/build" >/dev/null
  expect_equal "VELKOR_TESTS of a subproject" "VELKOR_TESTS:BOOL=OFF" \
    "$(grep '^VELKOR_TESTS:' "$scratch/outer/build/CMakeCache.txt")"
  ! grep -rqs velkor_tests "$scratch/outer/build" ||
    fail "a subproject builds the tests"
  ;;

prefix)
  need man man-db
  prefix=$scratch/prefix
  cmake --install "$build_dir" --prefix "$prefix" >/dev/null
  expect_equal "files installed" "bin/velkor
libexec/velkor/velkor-dialog
share/man/man1/velkor.1" \
    "$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)"
  expect_equal "man -w with the prefix's MANPATH" \
    "$prefix/share/man/man1/velkor.1" \
    "$(MANPATH=$prefix/share/man man -w velkor)"
  # The installed velkor finds the installed helper beside its own folder,
  # not the build's.
  expect_installed_works "$prefix/bin/velkor" \
    "$prefix/libexec/velkor/velkor-dialog"
  ;;

installed)
  expect_installed_works "$(realpath -m "$3")" "$(realpath -m "$4")"
  ;;

*)
  fail "no check named $check"
  ;;
esac
echo "$check: passed"
