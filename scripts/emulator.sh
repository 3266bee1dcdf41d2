#!/usr/bin/env bash
# The emulators the tests of other systems run under, behind one door:
#   emulator.sh wine COMMAND...
#       runs COMMAND (say `cmake --workflow --preset windows64`) where
#       Windows programs start under Wine: a virtual X display of its own, a
#       fresh Wine prefix (WINEPREFIX, default build-windows64/wineprefix),
#       the Wine session kept up for the whole command, and, where the kernel
#       runs no 32-bit x86 programs (or VELKOR_WINE32_QEMU=1), Wine's 32-bit
#       side under qemu-i386.  Exports VELKOR_START_SECONDS, the seconds a
#       program may take to start there (the windows64 preset reads it).
#   emulator.sh qemu COMMAND...
#       runs COMMAND where ARM programs (64-bit and 32-bit hard-float) start
#       under qemu's user-mode emulator, with VELKOR_TEST_EMULATED=1.
#   emulator.sh run PROGRAM.exe [ARGUMENT...]
#       runs one Windows program under Wine: ctest's emulator for the
#       Windows builds.  The prefix is WINEPREFIX, else "wineprefix" beside
#       the program (made on first use); without DISPLAY the program gets a
#       virtual X server.
# Programs of another processor start through binfmt_misc entries for qemu
# made in a private user and mount namespace (Linux 6.7 or later), which the
# host's binfmt_misc never sees; on an older kernel, entries named for this
# run (velkor-...-<pid>) are made on the host and removed at its end, and the
# run fails if one of them is left.  Entries of other programs on the host
# are not this run's business.  Every process started here is stopped at the
# end, on every path.
set -euo pipefail
# The working folder is the command's (ctest runs a test in its build tree).
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}
(($# >= 2)) || { echo "usage: $0 wine|qemu COMMAND... | run PROGRAM.exe [ARGUMENT...]" >&2; exit 2; }
shift

binfmt=/proc/sys/fs/binfmt_misc
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
# ELF executables, fixed and position-independent: 32-bit x86 (machine 3),
# 64-bit ARM (0xb7) and 32-bit ARM (0x28), little-endian.
i386_magic='\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
aarch64_magic='\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
arm_magic='\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

# private_binfmt: whether this kernel gives a user namespace a binfmt_misc of
# its own, tried in a namespace that goes away with the try.
private_binfmt() {
  unshare --user --map-root-user --mount --propagation private \
    sh -c "mount -t binfmt_misc binfmt_misc $binfmt" 2>/dev/null
}

# Host entries this run made, removed again on exit; a left one fails it.
host_entries=()
mounted_binfmt=""
register_on_host() { # <name> <magic> <interpreter>
  if [ ! -e "$binfmt/register" ]; then
    $sudo mount -t binfmt_misc binfmt_misc "$binfmt"
    mounted_binfmt=1
  fi
  echo ":$1:M::$2:$mask:$3:F" | $sudo tee "$binfmt/register" >/dev/null
  host_entries+=("$1")
}
remove_host_entries() {
  local name
  for name in "${host_entries[@]}"; do
    [ ! -e "$binfmt/$name" ] || echo -1 | $sudo tee "$binfmt/$name" >/dev/null || true
  done
  [ -z "$mounted_binfmt" ] || $sudo umount "$binfmt" || true
}
check_host_entries() {
  local name
  for name in "${host_entries[@]}"; do
    [ ! -e "$binfmt/$name" ] ||
      { echo "The binfmt_misc entry $name of this run is still on the host" >&2; exit 1; }
  done
}

case "$mode" in
  run)
    export WINEPREFIX="${WINEPREFIX:-$(cd "$(dirname "$1")" && pwd)/wineprefix}"
    export WINEDEBUG="${WINEDEBUG:--all}"
    # Nothing may stop to offer the Mono or Gecko installers.
    export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
    # A 64-bit program goes straight to Wine's 64-bit loader: Debian's "wine"
    # tries the 32-bit one first, which may run emulated.
    wine=wine
    if [[ $(file -b "$1") == PE32+* ]] && [ -x /usr/lib/wine/wine64 ]; then
      wine=/usr/lib/wine/wine64
      export WINELOADER=/usr/lib/wine/wine64
    fi
    [ -n "${DISPLAY:-}" ] || exec xvfb-run -a -s "-screen 0 1024x768x24" "$wine" "$@"
    exec "$wine" "$@"
    ;;

  qemu)
    export VELKOR_TEST_EMULATED=1
    if [ "${VELKOR_EMULATOR_INSIDE:-}" = qemu ]; then
      # In the private namespace: its own binfmt_misc, gone with it.
      mount -t binfmt_misc binfmt_misc "$binfmt"
      echo ":velkor-aarch64:M::$aarch64_magic:$mask:/usr/bin/qemu-aarch64-static:F" >"$binfmt/register"
      echo ":velkor-arm:M::$arm_magic:$mask:/usr/bin/qemu-arm-static:F" >"$binfmt/register"
      exec "$@"
    fi
    holder=""
    cleanup() {
      [ -z "$holder" ] || { kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; } || true
      remove_host_entries
    }
    trap cleanup EXIT
    trap 'exit 130' INT TERM
    if private_binfmt; then
      echo "ARM programs run under qemu, registered in a private namespace: the host is not changed."
      if [ "$(id -u)" -eq 0 ]; then
        # A user namespace that maps every user to itself, so that the tests
        # that drop to an ordinary user (setpriv) work in it as on the host;
        # only root may write such a map, from outside.  A sleeping process
        # holds the namespaces while the command enters them.
        unshare --user --mount --propagation private sleep infinity &
        holder=$!
        for _ in $(seq 100); do
          [ "$(readlink /proc/$holder/ns/user)" = "$(readlink /proc/self/ns/user)" ] ||
            break
          sleep 0.05
        done
        echo "0 0 4294967295" >/proc/$holder/uid_map
        echo "0 0 4294967295" >/proc/$holder/gid_map
        enter=(nsenter --target "$holder" --user --mount --wd="$PWD")
      else
        # An ordinary user maps only itself, to root: a test that drops to
        # another user then fails, as it cannot in such a namespace.
        enter=(unshare --user --map-root-user --mount --propagation private)
      fi
      "${enter[@]}" env VELKOR_EMULATOR_INSIDE=qemu "$0" qemu "$@"
    else
      echo "ARM programs run under qemu: binfmt_misc entries velkor-aarch64-$$ and velkor-arm-$$ are added for this run and removed at its end."
      register_on_host "velkor-aarch64-$$" "$aarch64_magic" /usr/bin/qemu-aarch64-static
      register_on_host "velkor-arm-$$" "$arm_magic" /usr/bin/qemu-arm-static
      "$@"
    fi
    cleanup
    holder=""
    check_host_entries
    ;;

  wine)
    if [ -z "${VELKOR_EMULATOR_INSIDE:-}" ]; then
      # Some virtual machines refuse 32-bit x86 Linux programs ("Exec format
      # error"), Wine's 32-bit loader among them.  There the loader runs under
      # qemu, registered in a private namespace where the kernel allows it.
      if [ -n "${VELKOR_WINE32_QEMU:-}" ] ||
        ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
        if private_binfmt; then
          echo "32-bit programs run under qemu-i386, registered in a private namespace: the host is not changed."
          exec unshare --user --map-root-user --mount --propagation private \
            env VELKOR_EMULATOR_INSIDE=private "$0" wine "$@"
        fi
        export VELKOR_EMULATOR_INSIDE=host
      else
        export VELKOR_EMULATOR_INSIDE=none
      fi
    fi
    # Where Wine's 32-bit side runs emulated, its programs take longer to
    # start.
    export VELKOR_START_SECONDS=20
    [ "$VELKOR_EMULATOR_INSIDE" = none ] || VELKOR_START_SECONDS=60

    export WINEPREFIX="${WINEPREFIX:-$root/build-windows64/wineprefix}"
    export WINEARCH=win64
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    logs=$(dirname "$WINEPREFIX")
    mkdir -p "$logs"
    xvfb_pid=""
    command_pid=""
    cleanup() {
      [ -z "$command_pid" ] || kill "$command_pid" 2>/dev/null || true
      if [ -d "$WINEPREFIX" ]; then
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
      [ "$VELKOR_EMULATOR_INSIDE" != host ] || remove_host_entries
    }
    trap cleanup EXIT
    trap 'exit 130' INT TERM

    # A display of our own: Wine's message boxes need one, and no box may
    # land on a user's screen.
    exec {display_fd}<> <(:)
    Xvfb -displayfd "$display_fd" -screen 0 1024x768x24 -nolisten tcp \
      >"$logs/xvfb.log" 2>&1 &
    xvfb_pid=$!
    read -r -t 30 display <&"$display_fd"
    export DISPLAY=":$display"

    # A fresh prefix for every run, made by the 64-bit Wine alone: its 32-bit
    # part would take minutes under qemu.  Where 32-bit programs run
    # emulated, none runs yet (in the private namespace they are refused
    # outright).
    rm -rf "$WINEPREFIX"
    if [ "$VELKOR_EMULATOR_INSIDE" = private ]; then
      mount -t binfmt_misc binfmt_misc "$binfmt"
      echo ":velkor-no-i386:M::$i386_magic:$mask:/bin/false:F" >"$binfmt/register"
    fi
    # Wine's first start in a prefix has been seen to fail once, with exit
    # code 53 and no word of why: one failed attempt is logged and made again
    # from scratch.
    for attempt in 1 2; do
      status=0
      /usr/lib/wine/wine64 wineboot -i >"$logs/wineboot.log" 2>&1 || status=$?
      wineserver -w
      ((status != 0)) || break
      echo "Making the Wine prefix failed (exit code $status, attempt $attempt):" >&2
      cat "$logs/wineboot.log" >&2
      ((attempt < 2)) || exit "$status"
      wineserver -k 2>/dev/null || true
      wineserver -w 2>/dev/null || true
      rm -rf "$WINEPREFIX"
    done
    [ "$VELKOR_EMULATOR_INSIDE" != private ] || echo -1 >"$binfmt/velkor-no-i386"
    syswow64="$WINEPREFIX/drive_c/windows/syswow64"
    if [ ! -e "$syswow64/kernel32.dll" ]; then
      # No 32-bit program ran: give the prefix Wine's 32-bit DLLs, as its
      # 32-bit setup would have (hard links where the file system allows).
      cp -rl /usr/lib/i386-linux-gnu/wine/i386-windows/. "$syswow64/" 2>/dev/null ||
        cp -r /usr/lib/i386-linux-gnu/wine/i386-windows/. "$syswow64/"
      # And the 32-bit Common Controls 6 assembly, which Velkor.exe's
      # manifest asks for: the 64-bit one's manifest for x86, with Wine's
      # 32-bit DLL.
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

    entry=""
    rm -f "$logs/wine32.log" # an earlier run's, under qemu
    case "$VELKOR_EMULATOR_INSIDE" in
      private) entry=velkor-i386 ;;
      host)
        echo "32-bit programs run under qemu-i386: binfmt_misc entry velkor-i386-$$ is added for this run and removed at its end."
        entry=velkor-i386-$$
        ;;
    esac
    if [ -n "$entry" ]; then
      # The entry starts qemu through a small script of this run's own, which
      # gives the emulated side alone its settings and keeps Wine's error
      # lines in a file that the tests show when a start fails.  Programs
      # that are not this run's (a host entry serves the whole host) get
      # plain qemu.
      #
      # Why QEMU_RESERVED_VA: qemu-i386 7.2 takes MAP_FIXED_NOREPLACE as a
      # mere hint, so where Wine's 32-bit loader reserves address space that
      # is taken, qemu maps the request elsewhere instead of failing, and
      # Wine keeps what lands above 2 GiB.  By default qemu asks the host's
      # kernel where to put each mapping, so where those land changes from
      # run to run, and in some runs one covers the page where Wine maps its
      # shared user data (0x7ffe0000): "failed to map the shared user data:
      # c0000018", and the program does not start.  With QEMU_RESERVED_VA
      # qemu reserves the guest's address space up front and places mappings
      # in it itself, from the top down, the same in every run.  The end is
      # set just above the 2 GiB that a 32-bit Windows program uses, with
      # 64 MiB for Wine's own tables: the loader probes all the space above
      # 2 GiB in 64 KiB steps (32,768 probes) and qemu searches down page by
      # page from the end for each, so a start takes about 6 s, against about
      # a minute with the end at 0xf7000000.
      export VELKOR_WINE32_LOG="$logs/wine32.log"
      : >"$VELKOR_WINE32_LOG"
      qemu="$logs/qemu-i386"
      cat >"$qemu" <<'EOF'
#!/bin/sh
[ -n "${VELKOR_WINE32_LOG:-}" ] || exec /usr/bin/qemu-i386-static "$@"
export QEMU_RESERVED_VA="${QEMU_RESERVED_VA:-0x84000000}" WINEDEBUG=err+all
exec /usr/bin/qemu-i386-static "$@" 2>>"$VELKOR_WINE32_LOG"
EOF
      chmod 755 "$qemu"
      if [ "$VELKOR_EMULATOR_INSIDE" = private ]; then
        echo ":$entry:M::$i386_magic:$mask:$qemu:F" >"$binfmt/register"
      else
        register_on_host "$entry" "$i386_magic" "$qemu"
      fi
    fi

    # The Wine session stays up for the whole command (system processes
    # included), started here so that none of them holds a test's output
    # open.  No window manager runs on the display, so Wine is told to manage
    # its windows itself: else it waits two seconds for one at every box that
    # closes.
    wineserver -p
    /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f \
      </dev/null >>"$logs/wineboot.log" 2>&1

    # In the background, so that an interrupt stops the run at once: Wine's
    # programs ignore it, and bash would wait for them before its trap.
    "$@" &
    command_pid=$!
    wait "$command_pid"
    command_pid=""
    cleanup
    trap - EXIT
    [ "$VELKOR_EMULATOR_INSIDE" != host ] || check_host_entries
    ;;

  *)
    echo "usage: $0 wine|qemu COMMAND... | run PROGRAM.exe [ARGUMENT...]" >&2
    exit 2
    ;;
esac
