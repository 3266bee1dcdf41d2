#!/usr/bin/env bash
# The Windows zip and its signing, as a release makes them with
# scripts/windows-zip.sh; run by scripts/test-windows.sh once the tests under
# Wine have passed.
#   windows-checks.sh zip   the zip of the trees the tests ran: its listing,
#                           the tested programs in it byte for byte and not
#                           signed, the read-me and the notices, the checksum
#                           file, and not a word said about signing
#   windows-checks.sh sign  both programs built in trees of their own and
#                           signed with a throwaway certificate (made here
#                           with openssl) through the build's option: the
#                           signatures in the zip verify against the
#                           throwaway authority alone, and the password is in
#                           no file of the build and in none of its output;
#                           a wrong password fails the build and leaves no
#                           unsigned program
#   windows-checks.sh deep-program <velkor_tests.exe>
#                           a copy of the tests in a folder whose path is
#                           longer than MAX_PATH, started by Wine's loader
#                           (its CreateProcess starts nothing that deep),
#                           passes the test of the program's own name (a
#                           CTest test of the windows64 build)
#   windows-checks.sh undo-round-trip <velkor> <Velkor.exe>...
#                           a run kept by the Linux velkor with /U taken back
#                           by each Velkor.exe with /R under Wine, and one
#                           kept by each Velkor.exe taken back by velkor (a
#                           CTest test of the windows64 build; skipped, code
#                           77, where no Linux velkor is built)
# Each works in a scratch folder of its own and removes it on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
check=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

. scripts/test-lib.sh

# The version as written in project(): the zip's name and read-me carry it.
version=$(sed -n 's/^project(velkor VERSION \([0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
name=Velkor-$version-win32

# check_zip <outdir> <32-bit program> <64-bit program>: what windows-zip.sh
# wrote into <outdir>, unpacked into <outdir>.unpacked.
check_zip() {
  local outdir=$1 unpacked=$1.unpacked
  expect_equal "files in $outdir" "$name.zip
$name.zip.sha256" "$(ls "$outdir")"
  # The checksum file as sha256sum writes and checks it.
  expect_equal "$name.zip.sha256" "$(cd "$outdir" && sha256sum "$name.zip")" \
    "$(cat "$outdir/$name.zip.sha256")"
  (cd "$outdir" && sha256sum --quiet -c "$name.zip.sha256") ||
    fail "sha256sum -c $name.zip.sha256"
  expect_equal "$name.zip" "$name/README.txt
$name/THIRD-PARTY-NOTICES.txt
$name/Velkor.exe
$name/x64/
$name/x64/Velkor.exe" "$(unzip -Z1 "$outdir/$name.zip" | sort)"
  unzip -q "$outdir/$name.zip" -d "$unpacked"
  cmp "$2" "$unpacked/$name/Velkor.exe" ||
    fail "Velkor.exe in the zip is not $2"
  cmp "$3" "$unpacked/$name/x64/Velkor.exe" ||
    fail "x64\\Velkor.exe in the zip is not $3"
  local description
  description=$(file -b "$unpacked/$name/Velkor.exe")
  [[ $description == "PE32 executable (GUI) Intel 80386"* ]] ||
    fail "Velkor.exe in the zip is $description"
  description=$(file -b "$unpacked/$name/x64/Velkor.exe")
  [[ $description == "PE32+ executable (GUI) x86-64"* ]] ||
    fail "x64\\Velkor.exe in the zip is $description"
  # Line ends for Notepad.
  expect_equal "README.txt" \
    "$(sed "s/@PROJECT_VERSION@/$version/; s/\$/\r/" packaging/README-windows.txt)" \
    "$(cat "$unpacked/$name/README.txt")"
  # The license of xxHash, which both programs contain.
  expect_equal "THIRD-PARTY-NOTICES.txt" \
    "$(sed 's/$/\r/' packaging/THIRD-PARTY-NOTICES.txt)" \
    "$(cat "$unpacked/$name/THIRD-PARTY-NOTICES.txt")"
}

# certificate_table <program>: the size of its Authenticode signature, 0 for
# none.
certificate_table() {
  /usr/bin/python3 -c 'import pefile, sys
print(pefile.PE(sys.argv[1], fast_load=True).OPTIONAL_HEADER.DATA_DIRECTORY[
    pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]].Size)' "$1"
}

case "$check" in
  zip)
    bash scripts/windows-zip.sh "$scratch/out" >"$scratch/log" 2>&1 ||
      { cat "$scratch/log"; fail "scripts/windows-zip.sh"; }
    # Without a certificate the build says nothing about signing.
    expect_equal "scripts/windows-zip.sh said" "$scratch/out/$name.zip
$scratch/out/$name.zip.sha256" "$(cat "$scratch/log")"
    check_zip "$scratch/out" build-windows/Velkor.exe build-windows64/Velkor.exe
    # Signed only when the run that built and tested them was given a
    # certificate (scripts/test-windows.sh).
    signed=unsigned
    [ -z "${VELKOR_SIGN_PKCS12:-}" ] || signed=signed
    for exe in Velkor.exe x64/Velkor.exe; do
      size=$(certificate_table "$scratch/out.unpacked/$name/$exe")
      if [ "$signed" = signed ]; then
        ((size > 0)) || fail "$exe in the zip is not signed"
      else
        expect_equal "size of $exe's certificate table" 0 "$size"
      fi
    done
    echo "windows zip: $name.zip holds Velkor.exe, x64\\Velkor.exe (both as tested, $signed), README.txt and THIRD-PARTY-NOTICES.txt; its checksum checks"
    ;;
  sign)
    # A throwaway authority and a code-signing certificate it issued, in a
    # PKCS#12 file whose password has what a shell or a build tool would
    # take for its own.
    cd "$scratch"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem \
      -days 2 -subj "/CN=Velkor throwaway test authority" \
      -addext basicConstraints=critical,CA:true \
      -addext keyUsage=critical,keyCertSign >openssl.log 2>&1
    openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr \
      -subj "/CN=Velkor throwaway test signer" >>openssl.log 2>&1
    printf '%s\n' basicConstraints=CA:false keyUsage=critical,digitalSignature \
      extendedKeyUsage=codeSigning >signer.ext
    openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key \
      -CAcreateserial -days 2 -extfile signer.ext -out signer.pem >>openssl.log 2>&1
    # Its first word is searched for in the build afterwards: quoting or
    # escaping may change the rest, never that.
    secret=throwawaySecret4711
    export VELKOR_SIGN_PASSWORD="$secret \$word \"quoted\" \\n ; echo"
    openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem \
      -out signer.p12 -passout env:VELKOR_SIGN_PASSWORD >>openssl.log 2>&1
    cd - >/dev/null
    VELKOR_SIGN_PKCS12=$scratch/signer.p12 VELKOR_WINDOWS_BUILD=$scratch/build \
      bash scripts/windows-zip.sh "$scratch/out" >"$scratch/log" 2>&1 ||
      { cat "$scratch/log"; fail "scripts/windows-zip.sh with a certificate"; }
    check_zip "$scratch/out" "$scratch/build/windows/Velkor.exe" \
      "$scratch/build/windows64/Velkor.exe"
    for exe in Velkor.exe x64/Velkor.exe; do
      osslsigncode verify -CAfile "$scratch/ca.pem" \
        -in "$scratch/out.unpacked/$name/$exe" >"$scratch/verify" 2>&1 ||
        { cat "$scratch/verify"; fail "$exe in the zip: no valid signature"; }
      grep -q "Velkor throwaway test signer" "$scratch/verify" ||
        { cat "$scratch/verify"; fail "$exe is not signed by the throwaway signer"; }
      # The chain is checked: against the system's authorities alone the
      # throwaway certificate fails.
      if osslsigncode verify -CAfile /etc/ssl/certs/ca-certificates.crt \
        -in "$scratch/out.unpacked/$name/$exe" >"$scratch/verify" 2>&1; then
        cat "$scratch/verify"
        fail "$exe verifies without the throwaway authority"
      fi
    done
    # A wrong password fails the build, which says so and leaves no
    # unsigned program behind to pass for a signed one.
    rm "$scratch/build/windows/Velkor.exe"
    if VELKOR_SIGN_PASSWORD="wrong $VELKOR_SIGN_PASSWORD" \
      cmake --build "$scratch/build/windows" >"$scratch/wrong.log" 2>&1; then
      cat "$scratch/wrong.log"
      fail "the build passed with a wrong password"
    fi
    grep -q "^Signing .*/Velkor.exe with .*/signer.p12 failed:" "$scratch/wrong.log" ||
      { cat "$scratch/wrong.log"; fail "a failed signing, not said"; }
    [ ! -e "$scratch/build/windows/Velkor.exe" ] ||
      fail "an unsigned Velkor.exe is left after a failed signing"
    if grep -rlF -e "$VELKOR_SIGN_PASSWORD" -e "$secret" "$scratch/build" \
      "$scratch/log" "$scratch/wrong.log"; then
      fail "the password is in the files above"
    fi
    echo "windows signing: both programs in the zip signed, verified against the throwaway authority; the password in no file or output of the build"
    ;;
  deep-program)
    deep=$scratch
    for letter in a b c d e f g h; do
      deep=$deep/$(printf "%040d" 0 | tr 0 "$letter")
    done
    mkdir -p "$deep"
    cp "$2" "$deep/velkor_tests.exe"
    # Its name under Wine: drive Z: and the Linux path.
    ((${#deep} + 2 > 300)) || fail "$deep is not deep enough"
    scripts/emulator.sh run "$deep/velkor_tests.exe" \
      --gtest_filter=Win32Platform.ArgumentsAndExecutableName >"$scratch/log" 2>&1 ||
      { cat "$scratch/log"; fail "the tests in a folder of $((${#deep} + 2)) characters"; }
    grep -qF "[  PASSED  ] 1 test." "$scratch/log" ||
      { cat "$scratch/log"; fail "the test of the name did not run"; }
    echo "deep program: the test of the program's name passes in a folder of $((${#deep} + 2)) characters"
    ;;
  undo-round-trip)
    linux=$(realpath -m "$2")
    root=$(pwd)
    shift 2
    [ -x "$linux" ] || { echo "no Linux velkor at $linux: skipped"; exit 77; }
    # Three targets, one in a folder named with each system's separator and
    # one with a place of over a MiB (its old bytes kept apart from their
    # fingerprints); the programs started in the scratch folder, as a user
    # in it would.
    head -c 2M /dev/urandom >"$scratch/big0"
    head -c 1536K /dev/urandom >"$scratch/src.bin"
    cp "$scratch/big0" "$scratch/big1"
    dd if="$scratch/src.bin" of="$scratch/big1" bs=1000 seek=1 conv=notrunc status=none
    start() { # <program> <argument>...: its exit code, silent under /S
      local program=$1
      shift
      if [[ $program == *.exe ]]; then
        (cd "$scratch" && "$root/scripts/emulator.sh" run "$program" "$@") >"$scratch/log" 2>&1
      else
        (cd "$scratch" && "$program" "$@") >"$scratch/log" 2>&1
      fi
    }
    keep_and_take_back() { # <keeps> <takes back> <separator>
      rm -rf "$scratch/sub" "$scratch/t.bin" "$scratch/rec"
      mkdir "$scratch/sub"
      printf 0123456789 >"$scratch/t.bin"
      printf abcdefghij >"$scratch/sub/u.bin"
      cp "$scratch/big0" "$scratch/big.bin"
      local code=0
      start "$1" /S /E /Urec t.bin AB /O8 WXYZ "/Fsub$3u.bin" /O3 XY \
        /Fbig.bin /O1000 @src.bin || code=$?
      expect_equal "$1 /U: exit code" 0 "$code"
      expect_equal "$1 /U: t.bin" AB234567WXYZ "$(cat "$scratch/t.bin")"
      expect_equal "$1 /U: sub/u.bin" abcXYfghij "$(cat "$scratch/sub/u.bin")"
      cmp -s "$scratch/big1" "$scratch/big.bin" || fail "$1 /U: big.bin"
      code=0
      start "$2" /S /E /Rrec || code=$?
      expect_equal "$2 /R of the record of $1: exit code" 0 "$code"
      expect_equal "$2 /R: t.bin" 0123456789 "$(cat "$scratch/t.bin")"
      expect_equal "$2 /R: sub/u.bin" abcdefghij "$(cat "$scratch/sub/u.bin")"
      cmp -s "$scratch/big0" "$scratch/big.bin" || fail "$2 /R: big.bin"
      [ -f "$scratch/rec" ] || fail "$2 /R removed the record"
    }
    for exe in "$@"; do
      exe=$(realpath "$exe")
      keep_and_take_back "$linux" "$exe" /
      keep_and_take_back "$exe" "$linux" '\'
      echo "undo round trip: records of velkor taken back by $exe and of $exe by velkor"
    done
    ;;
  *)
    echo "usage: $0 zip|sign|deep-program <velkor_tests.exe>|undo-round-trip <velkor> <Velkor.exe>..." >&2
    exit 2
    ;;
esac
