#!/usr/bin/env bash
# Runs a Windows program of the build under Wine: ctest's emulator.
# Usage: scripts/wine-run.sh <program.exe> [argument...]
# The Wine prefix is $WINEPREFIX, else "wineprefix" beside the program (made
# on first use).  Without $DISPLAY the program gets a virtual X server.
set -euo pipefail
export WINEPREFIX="${WINEPREFIX:-$(cd "$(dirname "$1")" && pwd)/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# Nothing may stop to offer the Mono or Gecko installers.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# A 64-bit program goes straight to Wine's 64-bit loader: Debian's "wine"
# tries the 32-bit one first, which may run emulated (scripts/test-windows.sh).
wine=wine
if [[ $(file -b "$1") == PE32+* ]] && [ -x /usr/lib/wine/wine64 ]; then
  wine=/usr/lib/wine/wine64
  export WINELOADER=/usr/lib/wine/wine64
fi
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$wine" "$@"
fi
exec "$wine" "$@"
