#!/usr/bin/env bash
# The package step's test, run by CPack on the files it has just made
# (cmake/package-checks.cmake):
#   package-checks.sh <version> <record> <package>...
# Every program in a package must be one whose tests passed: its SHA-256 is
# in <record>, the tested.sha256 that the test step's velkor_tested wrote in
# the tree the tests ran in, and no test of that tree failed after it.  Then
# each file as a user meets it:
#   velkor-<version>-linux-<arch>.tar.gz  its listing (README, notices, velkor,
#       velkor.1 in a folder of its name, owned by root), a static velkor for
#       the right processor that patches a file (under qemu for ARM), the
#       manual page, a read-me naming the version
#   velkor_<version>_<arch>.deb, velkor-dialog_<version>_<arch>.deb  their
#       files, fields and dependencies, and lintian (errors and warnings)
#   Velkor-<version>-win32.zip  its listing (scripts/windows-checks.sh zip
#       checks the rest)
# A file refused is removed, so that CPack fails and puts out nothing.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
. "$source_dir/scripts/test-lib.sh"
version=$1 record=$2
shift 2
scratch=$(mktemp -d)
# A refused package is removed before CPack would copy it out.
packages=("$@")
trap 'status=$?; rm -rf "$scratch"; ((status == 0)) || rm -f "${packages[@]}"' EXIT

tree=$(dirname "$record")
[ -s "$record" ] || fail "$tree has no record of tested programs ($record): run its tests first"
[ ! "$tree/Testing/Temporary/LastTestsFailed.log" -nt "$record" ] ||
  fail "tests failed in $tree after its programs were recorded: run its tests again"

# check_tested <program> <what>: refuses a program whose tests did not pass.
check_tested() {
  local hash
  hash=$(sha256sum "$1" | cut -d' ' -f1)
  grep -q "^$hash " "$record" ||
    fail "$2 is not a program whose tests passed (its SHA-256 $hash is not in $record)"
}

debs=()
for package in "$@"; do
  name=${package##*/}
  unpacked=$scratch/$name
  mkdir "$unpacked"
  case "$name" in
    *.tar.gz)
      top=${name%.tar.gz}
      expect_equal "$name" "drwxr-xr-x 0/0 $top/
-rw-r--r-- 0/0 $top/README
-rw-r--r-- 0/0 $top/THIRD-PARTY-NOTICES.txt
-rwxr-xr-x 0/0 $top/velkor
-rw-r--r-- 0/0 $top/velkor.1" "$(tar -tzvf "$package" | awk '{print $1, $2, $6}')"
      tar -xzf "$package" -C "$unpacked"
      velkor=$unpacked/$top/velkor
      check_tested "$velkor" "$name: velkor"
      case "$top" in
        *-x86_64) machine="Advanced Micro Devices X86-64" emulator="" ;;
        *-arm64) machine=AArch64 emulator=qemu-aarch64-static ;;
        *-armhf) machine=ARM emulator=qemu-arm-static ;;
        *) fail "$name: no processor known by that name" ;;
      esac
      elf=$(readelf -h -l -d "$velkor")
      grep -Eq "Machine: +$machine\$" <<<"$elf" || fail "$name: velkor is not a program for $machine"
      ! grep -Eq 'INTERP|\(NEEDED\)' <<<"$elf" || fail "$name: velkor is not fully static"
      cmp -s "$unpacked/$top/velkor.1" \
        <(sed "s/@PROJECT_VERSION@/$version/" "$source_dir/doc/velkor.1") ||
        fail "$name: velkor.1 is not the manual page"
      grep -q "^velkor $version for Linux on " "$unpacked/$top/README" ||
        fail "$name: README does not name velkor $version"
      printf 0123456789 >"$unpacked/t.bin"
      (cd "$unpacked" && $emulator "$velkor" t.bin /O2 '$4142' CD 2>err) ||
        echo "exit code $?" >>"$unpacked/err"
      [ "$(cat "$unpacked/t.bin")" = 01ABCD6789 ] && [ ! -s "$unpacked/err" ] ||
        fail "$name: velkor made $(cat "$unpacked/t.bin") ($(cat "$unpacked/err"))"
      ;;
    *.deb)
      debs+=("$package")
      dpkg-deb -x "$package" "$unpacked"
      files=$(dpkg-deb -c "$package" | awk '!/^d/ {print substr($6, 2)}' | sort)
      arch=$(dpkg-deb -f "$package" Architecture)
      case "$name" in
        velkor_*)
          check_tested "$unpacked/usr/bin/velkor" "$name: /usr/bin/velkor"
          expect_equal "$name's files" "/usr/bin/velkor
/usr/share/doc/velkor/changelog.gz
/usr/share/doc/velkor/copyright
/usr/share/lintian/overrides/velkor
/usr/share/man/man1/velkor.1.gz" "$files"
          expect_equal "$name" "Package: velkor
Version: $version
Recommends: velkor-dialog" "$(dpkg-deb -f "$package" Package Version Recommends)"
          [ -z "$(dpkg-deb -f "$package" Depends Pre-Depends)" ] ||
            fail "$name depends on $(dpkg-deb -f "$package" Depends Pre-Depends)"
          ;;
        velkor-dialog_*)
          check_tested "$unpacked/usr/libexec/velkor/velkor-dialog" \
            "$name: /usr/libexec/velkor/velkor-dialog"
          expect_equal "$name's files" "/usr/libexec/velkor/velkor-dialog
/usr/share/doc/velkor-dialog/changelog.gz
/usr/share/doc/velkor-dialog/copyright" "$files"
          grep -q "^velkor (= $version), .*libgtk-3-0" <<<"$(dpkg-deb -f "$package" Depends)" ||
            fail "$name does not depend on velkor $version and GTK 3: $(dpkg-deb -f "$package" Depends)"
          ;;
        *) fail "$name: no package of that name" ;;
      esac
      [ "$name" = "$(dpkg-deb -f "$package" Package)_${version}_$arch.deb" ] ||
        fail "$name: a package of $arch"
      ;;
    *.zip)
      expect_equal "$name" "${name%.zip}/README.txt
${name%.zip}/THIRD-PARTY-NOTICES.txt
${name%.zip}/Velkor.exe
${name%.zip}/x64/
${name%.zip}/x64/Velkor.exe" "$(unzip -Z1 "$package" | sort)"
      unzip -q "$package" -d "$unpacked"
      check_tested "$unpacked/${name%.zip}/Velkor.exe" "$name: Velkor.exe"
      check_tested "$unpacked/${name%.zip}/x64/Velkor.exe" "$name: x64\\Velkor.exe"
      ;;
    *) fail "$name: no check for such a file" ;;
  esac
done

if ((${#debs[@]})); then
  command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup.sh install)"
  status=0
  # lintian leaves files in its TMPDIR: the scratch folder.
  TMPDIR=$scratch lintian --fail-on error,warning "${debs[@]}" >"$scratch/lintian.log" 2>&1 ||
    status=$?
  grep -v "running with root privileges" "$scratch/lintian.log" || true
  ((status == 0)) || fail "lintian reports errors or warnings"
fi
echo "package checks: $# files hold tested programs and are as a user meets them"
