#!/usr/bin/env bash
# Builds Velkor.exe for 32-bit Windows with mingw-w64 and runs its tests under
# Wine, in a Wine prefix and on a virtual X display of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh windows

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

# Some virtual machines refuse 32-bit x86 Linux programs ("Exec format
# error"), Wine's 32-bit loader among them.  There the loader runs under
# qemu's user-mode emulator instead, through binfmt_misc.
if ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
  echo "This system runs no 32-bit x86 programs; running Wine under qemu-i386."
  if ! dpkg-query -W -f='${Status}' qemu-user-static 2>/dev/null |
    grep -q 'ok installed'; then
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q \
      --no-install-recommends qemu-user-static
  fi
  binfmt=/proc/sys/fs/binfmt_misc
  [ -e "$binfmt/register" ] ||
    $sudo mount -t binfmt_misc binfmt_misc "$binfmt"
  if [ ! -e "$binfmt/qemu-i386" ]; then
    # 32-bit little-endian x86 ELF executables, fixed and position-independent.
    magic='\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
    mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    echo ":qemu-i386:M::$magic:$mask:/usr/bin/qemu-i386-static:F" |
      $sudo tee "$binfmt/register" >/dev/null
  fi
  /usr/lib/wine/wine --version >/dev/null
fi

cmake --preset windows
cmake --build --preset windows -j"$(nproc)"

exe=build-windows/Velkor.exe
description=$(file -b "$exe")
echo "$exe: $description"
[[ $description == "PE32 executable (GUI) Intel 80386"* ]] ||
  { echo "$exe is not a 32-bit Windows GUI executable" >&2; exit 1; }
dlls=$(i686-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print tolower($3)}' |
  sort -u | tr '\n' ' ')
echo "$exe imports: $dlls"
for dll in $dlls; do
  case "$dll" in
    kernel32.dll | user32.dll | msvcrt.dll) ;;
    *) echo "$exe needs $dll, which Windows does not ship" >&2; exit 1 ;;
  esac
done

export WINEPREFIX="$PWD/build-windows/wineprefix"
export WINEDEBUG=-all
# Nothing may stop to offer the Mono or Gecko installers.
export WINEDLLOVERRIDES="mscoree,mshtml="

# A display of our own: Wine's message boxes need one, and no box may land
# on a user's screen.
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 1024x768x24 -nolisten tcp \
  >build-windows/xvfb.log 2>&1 &
xvfb_pid=$!
stop() {
  wineserver -k 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap stop EXIT
read -r -t 30 display <&"$display_fd"
export DISPLAY=":$display"

started=$SECONDS
if [ ! -e "$WINEPREFIX/system.reg" ]; then
  wineboot -i
  wineserver -w
  echo "Wine prefix made in $((SECONDS - started)) s."
fi
ctest --preset windows
echo "Windows tests under Wine took $((SECONDS - started)) s."
