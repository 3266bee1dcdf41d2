#!/usr/bin/env bash
# The Windows path: the 32-bit Velkor.exe built (workflow preset windows),
# then the 64-bit one and the tests built and run under Wine (workflow
# preset windows64, inside scripts/emulator.sh wine); the tests start the
# 32-bit Velkor.exe too, for a set of their own, and record both programs
# (velkor_tested).  Then the zip is packed from them (cpack --preset windows,
# which builds nothing and packs only recorded programs) and checked, and
# both programs are built, signed and zipped in trees of their own with a
# throwaway certificate.
#   VELKOR_WINE32_QEMU=1    Wine's 32-bit side under qemu even where the
#                           kernel runs 32-bit programs itself
#   VELKOR_SIGN_PKCS12 (with VELKOR_SIGN_PASSWORD and VELKOR_SIGN_TIMESTAMP)
#                           signs both programs as they are built, so that
#                           the signed programs are the ones tested, and so
#                           the ones a release packs
# Leaves no process behind and changes nothing on the host
# (scripts/emulator.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/test-lib.sh  # fail

started=$SECONDS
scripts/setup.sh windows
if [ -n "${VELKOR_SIGN_PKCS12:-}" ]; then
  VELKOR_SIGN_PKCS12=$(realpath "$VELKOR_SIGN_PKCS12")
  export VELKOR_SIGN_PKCS12
fi
cmake --workflow --preset windows
exe=build-windows/Velkor.exe
description=$(file -b "$exe")
echo "$exe: $description"
[[ $description == "PE32 executable (GUI) Intel 80386"* ]] ||
  fail "$exe is not a 32-bit Windows GUI executable"
dlls=$(i686-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print tolower($3)}' |
  sort -u | tr '\n' ' ')
echo "$exe imports: $dlls"
for dll in $dlls; do
  case "$dll" in
    kernel32.dll | user32.dll | msvcrt.dll) ;;
    *) fail "$exe needs $dll, which Windows does not ship" ;;
  esac
done
built=$SECONDS
scripts/emulator.sh wine cmake --workflow --preset windows64
tested=$SECONDS
# The zip, packed in build-windows/packages (the release collects it there).
bash scripts/windows-checks.sh zip
bash scripts/windows-checks.sh sign
echo "Windows: 32-bit build $((built - started)) s, 64-bit build and tests under Wine $((tested - built)) s, zip and signing $((SECONDS - tested)) s."
