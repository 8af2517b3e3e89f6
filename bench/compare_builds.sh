#!/usr/bin/env bash
# Two builds of the program side by side in one run, for a change that must not move start-up or
# the bridge: the placeholder's first paint of dovra-test held on its page (exec -> first #313338
# frame, measured by winprobe from ../shared/anchors, built here and never committed) and the
# bridge round trip of bench/bridge/bridge_bench.sh. Rounds alternate the builds' order.
#
#   bench/compare_builds.sh BEFORE_BUILD AFTER_BUILD [ROUNDS] [CALLS]   (defaults 10, 300)
#
# Prints each build's medians and the ratios after/before.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 BEFORE_BUILD AFTER_BUILD [ROUNDS] [CALLS]" >&2; exit 2; }
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
rounds=${3:-10}
calls=${4:-300}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
shared=$(cd "${DOVRA_SHARED_DIR:-$root/../shared}" && pwd)
for build in "$before" "$after"; do
  [ -x "$build/src/dovra-test" ] || { echo "missing $build/src/dovra-test" >&2; exit 2; }
done

work=$(mktemp -d /tmp/dovra-compare.XXXXXX)
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cc -O2 "$shared/anchors/winprobe/winprobe.c" -lX11 -o "$work/winprobe"
source "$root/scripts/lib/xvfb.sh"
start_private_xvfb

paint() {  # build side
  local folder=$work/$2 proxy=http://127.0.0.1:9
  mkdir -p "$folder"/{home,config,data,cache}
  env -u all_proxy -u ALL_PROXY DISPLAY="$display" HOME="$folder/home" \
    XDG_CONFIG_HOME="$folder/config" XDG_DATA_HOME="$folder/data" XDG_CACHE_HOME="$folder/cache" \
    http_proxy=$proxy https_proxy=$proxy HTTP_PROXY=$proxy HTTPS_PROXY=$proxy \
    DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1 \
    DOVRA_TEST_HOLD_NAVIGATION=1 DOVRA_TEST_BACKGROUND=#000000 \
    "$work/winprobe" -c 313338 -t 30000 -- "$1/src/dovra-test" |
    sed -n 's/.*paint_ms=\([0-9.-]*\).*/\1/p'
}
bridge() {  # build
  DOVRA_BUILD=$1 "$here/bridge/bridge_bench.sh" "$calls" |
    sed -n 's/.*median_us=\([0-9]*\).*/\1/p'
}
measure() {  # build side
  echo "$2 paint $(paint "$1" "$2")"
  echo "$2 bridge $(bridge "$1")"
}

paint "$before" before > /dev/null  # warm-up: data folders, caches
paint "$after" after > /dev/null
for r in $(seq "$rounds"); do
  if [ $((r % 2)) = 1 ]; then
    measure "$before" before
    measure "$after" after
  else
    measure "$after" after
    measure "$before" before
  fi
done | tee "$work/runs.txt"

awk '
  function median(side, what,   i, j, t, a, m) {
    m = n[side, what]
    for (i = 1; i <= m; i++) a[i] = v[side, what, i]
    for (i = 2; i <= m; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
  }
  $3 != "" && $3 >= 0 { n[$1, $2]++; v[$1, $2, n[$1, $2]] = $3 }
  END {
    for (w = 1; w <= 2; w++) {
      what = w == 1 ? "paint" : "bridge"
      unit = w == 1 ? "ms" : "us"
      b = median("before", what); a = median("after", what)
      printf "%s: before median %s %s (%d runs), after %s %s (%d runs), after/before %.3f\n",
        what, b, unit, n["before", what], a, unit, n["after", what], a / b
    }
  }' "$work/runs.txt"
