#!/usr/bin/env bash
# The ways velkor reaches a user, each installed and run: the manual page
# (lint and rendering), a build with nothing but CMake and a compiler,
# `cmake --install` into a scratch prefix, the Debian packages (lintian, then
# dpkg -i, a run and its boxes, dpkg -r leaving nothing behind) and the zip of
# Velkor.exe.  Runs on its own from a fresh clone: it installs and builds
# what it needs.  Leaves no package installed and no desktop running.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh install
jobs=$(nproc)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

scratch=$(mktemp -d)
installed_packages=()
helper_moved=""
cleanup() {
  [ -z "$helper_moved" ] || mv build/velkor-dialog.away build/velkor-dialog
  if ((${#installed_packages[@]})); then
    $sudo dpkg -r "${installed_packages[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# expect_equal <what> <expected> <actual>
expect_equal() {
  [ "$2" = "$3" ] || fail "$1: expected
$2
but got
$3"
}

usage_text='Syntax:
  Velkor { /F<Filename> [/S] [/O<Offset>] <Source> }
  Velkor [/S] <Filename> [/O<Offset>] <Source>

  - <Filename>:  File in which to performe the replacement
  - <Offset>:  <DecNr> | $<HexNr> | 0<OctNr>
  - <Source>:  <String> | $<HexString> | @<Filename>'

echo "== manual page"
# mandoc at its strictest level (style) and groff with all its warnings.
lint=$(mandoc -T lint -W style doc/velkor.1 2>&1) ||
  fail "mandoc -T lint: $lint"
expect_equal "mandoc -T lint -W style doc/velkor.1" "" "$lint"
lint=$(groff -man -ww -z doc/velkor.1 2>&1)
expect_equal "groff -man -ww -z doc/velkor.1" "" "$lint"
page=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -l doc/velkor.1 2>&1)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS SOURCES "EXIT STATUS" \
  DIAGNOSTICS ENVIRONMENT FILES EXAMPLES LIMITS; do
  grep -qx "$section" <<<"$page" || fail "man -l: no section $section"
done
for line in "velkor - overwrite bytes inside existing files" \
  "Wrong source specified!" "Wrong file specified!" \
  "Couldn't write to file!" "Offset bigger then file size!" \
  "velkor /F/tmp/t.bin @/tmp/d.bin" "<prefix>/libexec/velkor/velkor-dialog"; do
  grep -qxF "$line" <<<"$(sed 's/^ *//' <<<"$page")" ||
    fail "man -l: no line \"$line\""
done
# The usage text as the program prints it, indented as an example.
expect_equal "man -l: the usage text" "$usage_text" \
  "$(awk '/^ *Syntax:$/ {n = 7} n-- > 0' <<<"$page" | sed 's/^ \{14\}//')"
echo "doc/velkor.1: mandoc and groff find nothing; man -l renders it"

echo "== build with only CMake and a compiler"
# No dialog helper and no GoogleTest, as where GTK and GoogleTest are not
# installed: the helper switched off, and CMake told not to look for the other.
minimal=$scratch/minimal
cmake -S . -B "$minimal" -DVELKOR_DIALOG=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$scratch/configure.log"
left_out=$(grep -e "dialog helper" -e GoogleTest "$scratch/configure.log")
echo "$left_out"
expect_equal "configure lines about what is left out" \
  "-- VELKOR_DIALOG is OFF: building without the dialog helper (velkor reports on standard error)
-- GoogleTest not found: building without the tests" "$left_out"
cmake --build "$minimal" -j"$jobs" >/dev/null
[ -x "$minimal/velkor" ] || fail "the minimal build made no velkor"
for left_out in velkor-dialog velkor_tests; do
  [ ! -e "$minimal/$left_out" ] || fail "the minimal build made $left_out"
done
printf '0123456789' >"$scratch/t.bin"
(cd "$scratch" && env -u DISPLAY -u WAYLAND_DISPLAY "$minimal/velkor" t.bin \
  /O3 ABC >stdout 2>stderr)
expect_equal "minimal build: patched file" "012ABC6789" "$(cat "$scratch/t.bin")"
expect_equal "minimal build: output" "" "$(cat "$scratch/stdout" "$scratch/stderr")"
# With a display named but no helper, the message still reaches the user.
for display in DISPLAY=:2147483 WAYLAND_DISPLAY=wayland-velkor-none; do
  (cd "$scratch" && env -u DISPLAY -u WAYLAND_DISPLAY "$display" \
    "$minimal/velkor" t.bin '$zz' 2>stderr)
  expect_equal "minimal build, $display: messages on standard error" \
    "velkor: Wrong source specified!
\$zz
velkor: $usage_text" "$(cat "$scratch/stderr")"
done
echo "velkor built without the dialog helper and GoogleTest, and patches"

# Inside another project the tests are off unless asked for.
mkdir -p "$scratch/outer"
cat >"$scratch/outer/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(outer LANGUAGES CXX)
add_subdirectory("$PWD" velkor)
EOF
cmake -S "$scratch/outer" -B "$scratch/outer/build" >/dev/null
expect_equal "VELKOR_TESTS of a subproject" "VELKOR_TESTS:BOOL=OFF" \
  "$(grep '^VELKOR_TESTS:' "$scratch/outer/build/CMakeCache.txt")"
! grep -rqs velkor_tests "$scratch/outer/build" ||
  fail "a subproject builds the tests"
echo "as a subproject: no tests"

echo "== the full build"
cmake -S . -B build >/dev/null
cmake --build build -j"$jobs" >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt)

# check_installed <velkor> <its dialog helper>: a patch without a display,
# then a run with a failure on a desktop of its own (Xvfb, D-Bus, AT-SPI)
# whose two boxes must be shown by <helper>, found and read through AT-SPI
# and closed the way a user would (see src/dialog-gtk_test.py).
python=/usr/bin/python3 # the Python of Debian's python3-pyatspi
check_installed() {
  local velkor=$1 helper=$2
  printf '0123456789' >"$scratch/t.bin"
  (cd "$scratch" && env -u DISPLAY -u WAYLAND_DISPLAY "$velkor" t.bin /O2 \
    '$414243' DEF >stdout 2>stderr)
  expect_equal "$velkor: patched file" "01ABCDEF89" "$(cat "$scratch/t.bin")"
  expect_equal "$velkor: output" "" "$(cat "$scratch/stdout" "$scratch/stderr")"
  "$python" src/dialog-gtk_test.py --velkor "$velkor" --dialog "$helper" \
    InstalledBoxes >"$scratch/boxes.log" 2>&1 ||
    { cat "$scratch/boxes.log"; fail "$velkor: its boxes"; }
  echo "$velkor patches; its boxes are shown by $helper and read through AT-SPI"
}

echo "== cmake --install into a scratch prefix"
prefix=$scratch/prefix
cmake --install build --prefix "$prefix" >/dev/null
expect_equal "files installed" "bin/velkor
libexec/velkor/velkor-dialog
share/man/man1/velkor.1" "$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)"
expect_equal "man -w with the prefix's MANPATH" \
  "$prefix/share/man/man1/velkor.1" \
  "$(MANPATH=$prefix/share/man man -w velkor)"
# The build's own helper out of reach: the installed velkor must use the
# installed one.
mv build/velkor-dialog build/velkor-dialog.away
helper_moved=yes
check_installed "$prefix/bin/velkor" "$prefix/libexec/velkor/velkor-dialog"
mv build/velkor-dialog.away build/velkor-dialog
helper_moved=""

echo "== Debian packages"
for package in velkor velkor-dialog; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed; then
    fail "the package $package is installed on this machine already: remove it first"
  fi
done
rm -f build/*.deb
(cd build && cpack -G DEB >/dev/null)
arch=$(dpkg --print-architecture)
velkor_deb=build/velkor_${version}_$arch.deb
dialog_deb=build/velkor-dialog_${version}_$arch.deb
expect_equal "velkor's files" "/usr/bin/velkor
/usr/share/doc/velkor/changelog.gz
/usr/share/doc/velkor/copyright
/usr/share/man/man1/velkor.1.gz" \
  "$(dpkg-deb -c "$velkor_deb" | awk '!/^d/ {print substr($6, 2)}' |
    grep -v '^/usr/share/lintian/overrides/velkor$' | sort)"
expect_equal "velkor-dialog's files" "/usr/libexec/velkor/velkor-dialog
/usr/share/doc/velkor-dialog/changelog.gz
/usr/share/doc/velkor-dialog/copyright" \
  "$(dpkg-deb -c "$dialog_deb" | awk '!/^d/ {print substr($6, 2)}' | sort)"
expect_equal "velkor's version" "$version" "$(dpkg-deb -f "$velkor_deb" Version)"
expect_equal "velkor recommends" "velkor-dialog" \
  "$(dpkg-deb -f "$velkor_deb" Recommends)"
depends=$(dpkg-deb -f "$velkor_deb" Depends)
echo "velkor depends on: ${depends:-nothing}"
grep -qiE 'gtk|gdk|libx|wayland' <<<"$depends" &&
  fail "velkor depends on X, Wayland or GTK: $depends"
depends=$(dpkg-deb -f "$dialog_deb" Depends)
echo "velkor-dialog depends on: $depends"
grep -q "^velkor (= $version), .*libgtk-3-0" <<<"$depends" ||
  fail "velkor-dialog does not depend on velkor and GTK 3: $depends"
lintian_status=0
TMPDIR=$scratch lintian --fail-on error "$velkor_deb" "$dialog_deb" >"$scratch/lintian.log" 2>&1 ||
  lintian_status=$?
grep -v "running with root privileges" "$scratch/lintian.log" || true
((lintian_status == 0)) || fail "lintian reports errors"
echo "lintian: no errors"

installed_packages=(velkor-dialog velkor)
$sudo dpkg -i "$velkor_deb" "$dialog_deb" >/dev/null
expect_equal "man -w velkor" "/usr/share/man/man1/velkor.1.gz" "$(man -w velkor)"
check_installed /usr/bin/velkor /usr/libexec/velkor/velkor-dialog
$sudo dpkg -r velkor-dialog velkor >/dev/null
installed_packages=()
for package in velkor velkor-dialog; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ -z "$status" ] || [ "$status" = not-installed ] ||
    fail "after dpkg -r, $package is $status"
  for record in "/var/lib/dpkg/info/$package".*; do
    [ ! -e "$record" ] || fail "dpkg -r left $record behind"
  done
done
for path in $(for deb in "$velkor_deb" "$dialog_deb"; do
  dpkg-deb -c "$deb" | awk '{print substr($6, 2)}'
done); do
  case "$path" in
    /usr/ | /usr/bin/ | /usr/libexec/ | /usr/share/ | /usr/share/doc/ | \
      /usr/share/man/ | /usr/share/man/man1/ | /usr/share/lintian/ | \
      /usr/share/lintian/overrides/) ;; # shared with other packages
    *) [ ! -e "$path" ] || fail "dpkg -r left $path behind" ;;
  esac
done
echo "dpkg -r removed both packages and every file of them"

echo "== Windows zip"
scripts/setup.sh windows
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs" >/dev/null
rm -f build-windows/Velkor-*.zip
(cd build-windows && cpack -G ZIP >/dev/null)
zip=build-windows/Velkor-$version-win32.zip
expect_equal "$zip" "Velkor-$version-win32/README.txt
Velkor-$version-win32/Velkor.exe" "$(unzip -Z1 "$zip" | sort)"
unzip -q "$zip" -d "$scratch/zip"
unpacked=$scratch/zip/Velkor-$version-win32
description=$(file -b "$unpacked/Velkor.exe")
[[ $description == "PE32 executable (GUI) Intel 80386"* ]] ||
  fail "Velkor.exe in the zip is $description"
expect_equal "README.txt" \
  "$(sed "s/@PROJECT_VERSION@/$version/; s/\$/\r/" packaging/README-windows.txt)" \
  "$(cat "$unpacked/README.txt")"
echo "$zip holds Velkor.exe and README.txt (CRLF line ends)"

echo "install: every path passed"
