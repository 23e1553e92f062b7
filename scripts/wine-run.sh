#!/usr/bin/env bash
# Runs one Windows program under Wine (Debian's wine64) and passes its exit
# status through: wine-run.sh PROGRAM.exe [ARGS...]
#
# The Wine prefix is private: TAVREL_WINEPREFIX if set, else "wine" in the
# nearest folder above the working directory that holds CMakeCache.txt (the
# build folder under CTest), else "wine" beside PROGRAM. It is made on first
# use, under a lock so that parallel tests make it once. No display is
# needed for console programs; WINEDEBUG=-all keeps Wine's own messages out
# of the program's output.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: wine-run.sh PROGRAM.exe [ARGS...]" >&2; exit 2; }

WINE=${TAVREL_WINE:-/usr/lib/wine/wine64}
[ -x "$WINE" ] || { echo "wine-run.sh: $WINE missing (apt-get install wine64)" >&2; exit 127; }

if [ -z "${TAVREL_WINEPREFIX:-}" ]; then
  d=$PWD
  while [ "$d" != / ] && [ ! -f "$d/CMakeCache.txt" ]; do d=$(dirname "$d"); done
  if [ -f "$d/CMakeCache.txt" ]; then
    TAVREL_WINEPREFIX="$d/wine"
  else
    TAVREL_WINEPREFIX="$(cd "$(dirname "$1")" && pwd)/wine"
  fi
fi
export WINEPREFIX=$TAVREL_WINEPREFIX
export WINEDEBUG=-all
export WINEARCH=win64
# No Mono or Gecko installer prompt, no window for the first-run dialog.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY

if [ ! -f "$WINEPREFIX/.tavrel-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.tavrel-ready" ]; then
      "$WINE" wineboot --init >/dev/null 2>&1 </dev/null || true
      /usr/lib/wine/wineserver -w || true
      [ -f "$WINEPREFIX/system.reg" ] || { echo "wine-run.sh: could not make $WINEPREFIX" >&2; exit 1; }
      touch "$WINEPREFIX/.tavrel-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi

# A program that Wine could not start at all ends within a moment and
# without a word (seen once in a few thousand starts on a loaded machine,
# as a new start met the prefix's server shutting down); Wine's own start
# takes more than a second here, so an end that quick is Wine's, not the
# program's, and the program is started once more.
set +e
t0=$(date +%s%N)
"$WINE" "$@"
rc=$?
if [ "$rc" -ne 0 ] && [ $(( ($(date +%s%N) - t0) / 1000000 )) -lt 300 ]; then
  echo "wine-run.sh: wine ended at once with status $rc; starting $1 again" >&2
  sleep 1
  "$WINE" "$@"
  rc=$?
fi
exit $rc
