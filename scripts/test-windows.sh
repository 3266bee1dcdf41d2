#!/usr/bin/env bash
# Builds the 32-bit Velkor.exe and, for 64-bit Windows, the 64-bit one and
# the tests; runs the tests under wine64 (they start the 32-bit Velkor.exe for
# a short set of their own), in a fresh Wine prefix and on a virtual X display
# of their own; then checks the zip and the signing of both programs.
# Leaves no process behind and, where 32-bit programs need qemu, changes
# nothing on the host (see below).
# Set VELKOR_WINE32_QEMU=1 to run Wine's 32-bit side under qemu even where
# the kernel runs 32-bit programs itself; QEMU_RESERVED_VA, when set, replaces
# the size of the address space this script gives it (see below).
# VELKOR_QUICK=1 (scripts/release.sh) leaves out the signing check.
# VELKOR_SIGN_PKCS12 (with VELKOR_SIGN_PASSWORD and VELKOR_SIGN_TIMESTAMP, as
# for scripts/windows-zip.sh) signs both programs as they are built, so that
# the signed programs are the ones tested, and so the ones a release packs.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/test-lib.sh  # record_tested

started=$SECONDS
binfmt=/proc/sys/fs/binfmt_misc
# 32-bit little-endian x86 ELF executables, fixed and position-independent.
magic='\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

if [ -z "${VELKOR_WINE32_NAMESPACE:-}" ]; then
  scripts/setup.sh windows
  # Some virtual machines refuse 32-bit x86 Linux programs ("Exec format
  # error"), Wine's 32-bit loader among them.  There the loader runs under
  # qemu's user-mode emulator, through a binfmt_misc entry made in a private
  # user and mount namespace (Linux 6.7 or later): the host's own
  # binfmt_misc never sees it.
  if [ -n "${VELKOR_WINE32_QEMU:-}" ] ||
    ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
    if unshare --user --map-root-user --mount --propagation private \
      sh -c "mount -t binfmt_misc binfmt_misc $binfmt" 2>/dev/null; then
      echo "32-bit programs run under qemu-i386, registered in a private namespace: the host is not changed."
      exec unshare --user --map-root-user --mount --propagation private \
        env VELKOR_WINE32_NAMESPACE=private "$0" "$@"
    fi
    export VELKOR_WINE32_NAMESPACE=host
  else
    export VELKOR_WINE32_NAMESPACE=none
  fi
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
entry=""          # the binfmt_misc entry made by this run, if any
mounted_binfmt="" # set when this run mounted the host's binfmt_misc
xvfb_pid=""
ctest_pid=""
cleanup() {
  [ -z "$ctest_pid" ] || kill "$ctest_pid" 2>/dev/null || true
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    # The server leaves its folder in /tmp (Debian's Wine names it
    # /tmp/wine-XXXXXX/server-<device>-<inode of the prefix>): remove ours.
    server=$(printf 'server-%x-%x' "$(stat -c %d "$WINEPREFIX")" \
      "$(stat -c %i "$WINEPREFIX")")
    for dir in /tmp/wine-*/"$server" /tmp/.wine-"$(id -u)"/"$server"; do
      [ -d "$dir" ] || continue
      rm -rf "$dir"
      rmdir "$(dirname "$dir")" 2>/dev/null || true
    done
  fi
  [ -z "$xvfb_pid" ] || { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; } || true
  if [ -n "$entry" ] && [ "$VELKOR_WINE32_NAMESPACE" = host ]; then
    echo -1 | $sudo tee "$binfmt/$entry" >/dev/null || true
    [ -z "$mounted_binfmt" ] || $sudo umount "$binfmt" || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

pkcs12=${VELKOR_SIGN_PKCS12:-}
[ -z "$pkcs12" ] || pkcs12=$(realpath "$pkcs12")
sign=(-DVELKOR_SIGN_PKCS12="$pkcs12"
  -DVELKOR_SIGN_TIMESTAMP="${VELKOR_SIGN_TIMESTAMP:-}")
cmake --preset windows "${sign[@]}"
cmake --build --preset windows -j2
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
start_seconds=20
[ "$VELKOR_WINE32_NAMESPACE" = none ] || start_seconds=60
cmake --preset windows64 -DVELKOR_START_SECONDS=$start_seconds "${sign[@]}"
cmake --build --preset windows64 -j2
built=$SECONDS

export WINEPREFIX="$PWD/build-windows64/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
# Nothing may stop to offer the Mono or Gecko installers.
export WINEDLLOVERRIDES="mscoree,mshtml="

# A display of our own: Wine's message boxes need one, and no box may land
# on a user's screen.
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 1024x768x24 -nolisten tcp \
  >build-windows64/xvfb.log 2>&1 &
xvfb_pid=$!
read -r -t 30 display <&"$display_fd"
export DISPLAY=":$display"

# A fresh prefix for every run, made by the 64-bit Wine alone: its 32-bit
# part would take minutes under qemu.  Where 32-bit programs run emulated,
# none runs yet (in the private namespace they are refused outright).
rm -rf "$WINEPREFIX"
if [ "$VELKOR_WINE32_NAMESPACE" = private ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt"
  echo ":velkor-no-i386:M::$magic:$mask:/bin/false:F" >"$binfmt/register"
fi
# Wine's first start in a prefix has been seen to fail once, with exit code
# 53 and no word of why, in a run where it never failed before or after:
# one failed attempt is logged and made again from scratch.
for attempt in 1 2; do
  status=0
  /usr/lib/wine/wine64 wineboot -i >build-windows64/wineboot.log 2>&1 ||
    status=$?
  wineserver -w
  ((status != 0)) || break
  echo "Making the Wine prefix failed (exit code $status, attempt $attempt):" >&2
  cat build-windows64/wineboot.log >&2
  ((attempt < 2)) || exit "$status"
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$WINEPREFIX"
done
[ "$VELKOR_WINE32_NAMESPACE" != private ] ||
  echo -1 >"$binfmt/velkor-no-i386"
syswow64="$WINEPREFIX/drive_c/windows/syswow64"
if [ ! -e "$syswow64/kernel32.dll" ]; then
  # No 32-bit program ran: give the prefix Wine's 32-bit DLLs, as its
  # 32-bit setup would have (hard links where the file system allows).
  cp -rl /usr/lib/i386-linux-gnu/wine/i386-windows/. "$syswow64/" 2>/dev/null ||
    cp -r /usr/lib/i386-linux-gnu/wine/i386-windows/. "$syswow64/"
  # And the 32-bit Common Controls 6 assembly, which Velkor.exe's manifest
  # asks for: the 64-bit one's manifest for x86, with Wine's 32-bit DLL.
  winsxs="$WINEPREFIX/drive_c/windows/winsxs"
  for manifest in "$winsxs"/manifests/amd64_microsoft.windows.common-controls_*.manifest; do
    assembly=$(basename "$manifest" .manifest)
    assembly=x86_${assembly#amd64_}
    sed 's/processorArchitecture="amd64"/processorArchitecture="x86"/' \
      "$manifest" >"$winsxs/manifests/$assembly.manifest"
    mkdir -p "$winsxs/$assembly"
    cp /usr/lib/i386-linux-gnu/wine/i386-windows/comctl32.dll "$winsxs/$assembly/"
  done
fi
echo "Wine prefix made in $((SECONDS - built)) s."

rm -f build-windows64/wine32.log # an earlier run's, under qemu
case "$VELKOR_WINE32_NAMESPACE" in
  private)
    entry=velkor-i386
    ;;
  host)
    # No private namespace here: a uniquely named entry on the host, removed
    # again on exit.
    echo "32-bit programs run under qemu-i386: binfmt_misc entry velkor-i386-$$ is added for this run and removed at its end."
    if [ ! -e "$binfmt/register" ]; then
      $sudo mount -t binfmt_misc binfmt_misc "$binfmt"
      mounted_binfmt=1
    fi
    entry=velkor-i386-$$
    ;;
esac
if [ -n "$entry" ]; then
  # The entry starts qemu through a small script of this run's own, which
  # gives the emulated side alone its settings and keeps Wine's error lines
  # in a file that the tests show when a start fails.  Programs that are not
  # this run's (a host entry serves the whole host) get plain qemu.
  #
  # Why QEMU_RESERVED_VA: qemu-i386 7.2 takes MAP_FIXED_NOREPLACE as a mere
  # hint, so where Wine's 32-bit loader reserves address space that is taken,
  # qemu maps the request elsewhere instead of failing, and Wine keeps what
  # lands above 2 GiB.  By default qemu asks the host's kernel where to put
  # each mapping, so where those land changes from run to run, and in some
  # runs one covers the page where Wine maps its shared user data
  # (0x7ffe0000): "failed to map the shared user data: c0000018", and the
  # program does not start.  With QEMU_RESERVED_VA qemu reserves the guest's
  # address space up front and places mappings in it itself, from the top
  # down, the same in every run.  The end is set just above the 2 GiB that a
  # 32-bit Windows program uses, with 64 MiB for Wine's own tables: the
  # loader probes all the space above 2 GiB in 64 KiB steps (32,768 probes)
  # and qemu searches down page by page from the end for each, so a start
  # takes about 6 s, against about a minute with the end at 0xf7000000.
  export VELKOR_WINE32_LOG="$PWD/build-windows64/wine32.log"
  : >"$VELKOR_WINE32_LOG"
  qemu="$PWD/build-windows64/qemu-i386"
  cat >"$qemu" <<'EOF'
#!/bin/sh
[ -n "${VELKOR_WINE32_LOG:-}" ] || exec /usr/bin/qemu-i386-static "$@"
export QEMU_RESERVED_VA="${QEMU_RESERVED_VA:-0x84000000}" WINEDEBUG=err+all
exec /usr/bin/qemu-i386-static "$@" 2>>"$VELKOR_WINE32_LOG"
EOF
  chmod 755 "$qemu"
  echo ":$entry:M::$magic:$mask:$qemu:F" | $sudo tee "$binfmt/register" >/dev/null
fi

# The Wine session stays up for the whole run (system processes included),
# started here so that none of them holds a test's output open.  No window
# manager runs on the display, so Wine is told to manage its windows itself:
# else it waits two seconds for one at every box that closes.
wineserver -p
/usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f \
  </dev/null >>build-windows64/wineboot.log 2>&1

tests=$SECONDS
# In the background, so that an interrupt stops the run at once: Wine's
# programs ignore it, and bash would wait for them before its trap.
ctest --preset windows64 &
ctest_pid=$!
wait "$ctest_pid"
ctest_pid=""
# Both programs passed: the release takes these very files.
record_tested build-windows/Velkor.exe build-windows64/Velkor.exe
# Signed, each differs from the program as linked by its signature only: a
# rebuild of the same source, unsigned, is checked against that.
[ -z "$pkcs12" ] ||
  record_tested build-windows/Velkor.exe.unsigned build-windows64/Velkor.exe.unsigned
checks=$SECONDS
# The zip as scripts/windows-zip.sh makes it for a release, of the programs
# just tested, then both programs built, signed and zipped in trees of their
# own with a throwaway certificate.
bash scripts/windows-checks.sh zip
[ -n "${VELKOR_QUICK:-}" ] || bash scripts/windows-checks.sh sign
echo "Windows tests: build $((built - started)) s, prefix $((tests - built)) s, tests under Wine $((checks - tests)) s, zip and signing $((SECONDS - checks)) s, in all $((SECONDS - started)) s."
