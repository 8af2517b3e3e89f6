#!/usr/bin/env bash
# The bridge's awaited round trip in dovra.exe (under wine, on the stand-in runtime's engine: a
# Chromium page) beside the Linux program's in its real window, in one run: the same calls timed
# the same way in each page (round_trip.js), then the ratio of the medians.
#
#   bench/bridge/windows_bridge_bench.sh [CALLS] [COMMAND]   (defaults 1000, plugin:window|title)
#
# Environment: DOVRA_BUILD (default build) holds src/dovra-test, DOVRA_WIN_BUILD (default
# build-win) src/dovra.exe and the stand-in. Needs wine, node and Chromium (scripts/windows.sh).
#
# The Windows figure includes what the Linux one has not: wine between the program and the
# system, and the engine's path for each message (the stand-in's control channel, a TCP line of
# JSON each way, and the engine's DevTools calls into Chromium).
set -euo pipefail

calls=${1:-1000}
command=${2:-plugin:window|title}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
win_build=$(cd "${DOVRA_WIN_BUILD:-$root/build-win}" && pwd)
program=$win_build/src/dovra.exe
standin=$win_build/tests/shell/win32/webview2_standin/runtime
[ -f "$program" ] || { echo "missing $program (build the dovra target in $win_build)" >&2; exit 2; }
[ -d "$standin" ] || { echo "missing $standin (build dovra_webview2_standin)" >&2; exit 2; }

# First the Linux program's (bridge_bench.sh also checks CALLS and COMMAND).
linux=$(bash "$here/bridge_bench.sh" "$calls" "$command")

source "$root/scripts/lib/windows-cache.sh"
source "$root/scripts/lib/xvfb.sh"
export WINEPREFIX=${WINEPREFIX:-$cache/wine} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d /tmp/dovra-windows-bridge-bench.XXXXXX)
start_private_xvfb
own_server=0
cleanup() {
  [ $own_server = 0 ] || wineserver -k 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export DISPLAY=$display
wineserver -p 2>/dev/null && own_server=1
sed -e "s/CALLS/$calls/" -e "s/COMMAND/$command/" "$here/round_trip.js" >"$work/round_trip.js"
windows=$(node "$here/engine_round_trip.js" "$(winepath -w "$program")" "$(winepath -w "$standin")" \
  "$work/round_trip.js")

figure() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<"$2"; }
echo "linux:   $linux"
echo "windows: $windows"
for name in median_us back_to_back_mean_us; do
  awk -v name="$name" -v w="$(figure "$name" "$windows")" -v l="$(figure "$name" "$linux")" \
    'BEGIN { printf "ratio of %s (windows / linux): %.1f\n", name, w / l }'
done
