#!/usr/bin/env bash
# The install paths that touch the host, which CTest's "install" tier leaves
# out: the Debian packages installed with dpkg -i, run (a patch, and boxes
# read through AT-SPI), and removed with dpkg -r, leaving nothing behind.
# (The Windows zip is checked by scripts/test-windows.sh.)  Refuses to run
# where a velkor package is installed already.  Runs on its own from a fresh
# clone: it installs and builds what it needs.  Leaves no package installed and no desktop running.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh all install
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

scratch=$(mktemp -d)
installed_packages=()
cleanup() {
  if ((${#installed_packages[@]})); then
    $sudo dpkg -r "${installed_packages[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

. scripts/test-lib.sh

for package in velkor velkor-dialog; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed; then
    fail "the package $package is installed on this machine already: remove it first"
  fi
done

# The packages of the linux preset's package step (scripts/test.sh), or, run
# alone, of its whole workflow run here.
version=$(sed -n 's/^project(velkor VERSION \([0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
velkor_deb=build/packages/velkor_${version}_$arch.deb
dialog_deb=build/packages/velkor-dialog_${version}_$arch.deb
if [ ! -e "$velkor_deb" ] || [ ! -e "$dialog_deb" ]; then
  echo "== the linux workflow"
  cmake --workflow --preset linux
fi

echo "== Debian packages installed, run and removed"
installed_packages=(velkor-dialog velkor)
$sudo dpkg -i "$velkor_deb" "$dialog_deb" >/dev/null
expect_equal "man -w velkor" "/usr/share/man/man1/velkor.1.gz" "$(man -w velkor)"
bash scripts/install-checks.sh installed . /usr/bin/velkor \
  /usr/libexec/velkor/velkor-dialog >"$scratch/installed.log" 2>&1 ||
  { cat "$scratch/installed.log"; fail "/usr/bin/velkor"; }
echo "/usr/bin/velkor patches; its boxes are shown by the installed helper"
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
    / | /usr/ | /usr/bin/ | /usr/libexec/ | /usr/share/ | /usr/share/doc/ | \
      /usr/share/man/ | /usr/share/man/man1/ | /usr/share/lintian/ | \
      /usr/share/lintian/overrides/) ;; # shared with other packages
    *) [ ! -e "$path" ] || fail "dpkg -r left $path behind" ;;
  esac
done
echo "dpkg -r removed both packages and every file of them"

echo "install: every path passed"
