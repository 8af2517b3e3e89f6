#!/usr/bin/env bash
# Start-up of the Dovra window against the floor, a bare GTK + WebKitGTK program that shows the
# same placeholder page, and against a peer, webview/webview (same WebKitGTK, the page given with
# load_html), measured from outside by winprobe (exec -> first paint of the colour at the window's
# centre, main-process peak memory one second later, exit status after a window manager's close).
#
#   bench/startup/startup_bench.sh [ROUNDS]        (default 10; run as root)
#
# Environment: DOVRA_BUILD (default build) is the build folder holding src/dovra and
# src/dovra-test; DOVRA_SHARED_DIR (default ../shared) holds anchors/.
#
# Each round runs A B C D once, the order rotating from round to round, so that the machine's
# drift and the place in the round hit all alike:
#   A  bare-webkit: the floor, painting the placeholder (#313338).
#   B  dovra-test with DOVRA_TEST_HOLD_NAVIGATION=1: our program (test hooks compiled in) held on
#      the placeholder page, which it paints (#313338). The like-for-like comparison. Its window
#      shows black until then (DOVRA_TEST_BACKGROUND), so that the time is the page's own paint,
#      not the placeholder's colour that the window shows from its first frame.
#   C  dovra, the shipped program, unchanged: the setup hook replaces the placeholder's load with
#      the web application at once; the window shows the placeholder's colour (#313338) from its
#      first frame while the web application loads. Its time is that of the first such frame.
#   D  webview/webview's GTK backend (built from anchors/webview/, never committed) showing the
#      placeholder page without its fallback script (#313338).
# Goals: C/A <= 0.5 (no white frame: the colour shows long before any page paints), B/D <= 0.95.
# Everything runs in a private network namespace where dovra.app is a listener on 127.0.0.1 that
# accepts and never answers (scripts/held-network.sh), so the navigation to the web application
# stays in flight. The listener counts the connections it holds, and the run fails unless every
# run of C made one (without the namespace's second loopback address, C would show the offline
# page at once instead of waiting).
set -euo pipefail

rounds=${1:-10}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${DOVRA_BUILD:-$root/build}" && pwd)
shared=${DOVRA_SHARED_DIR:-$root/../shared}
[ -d "$shared/anchors" ] || {
  echo "missing $shared/anchors (the floor program and winprobe; set DOVRA_SHARED_DIR)" >&2
  exit 2
}
shared=$(cd "$shared" && pwd)
dovra=$build/src/dovra
dovra_test=$build/src/dovra-test
for program in "$dovra" "$dovra_test"; do
  [ -x "$program" ] || { echo "missing $program (build the dovra and dovra-test targets)" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "run as root (the runs go in a private network namespace)" >&2; exit 2; }

work=$(mktemp -d /tmp/dovra-startup-bench.XXXXXX)
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The anchors, built here, never committed.
g++ -O2 -std=c++20 "$shared/anchors/bare-webkit/bare-webkit.cpp" \
  $(pkg-config --cflags --libs webkit2gtk-4.1) -o "$work/bare-webkit"
cc -O2 "$shared/anchors/winprobe/winprobe.c" -lX11 -o "$work/winprobe"
g++ -O2 -std=c++17 -I"$shared/anchors/webview/include" "$shared/anchors/webview/peer.cc" \
  $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1) -o "$work/webview-peer"
# The peer's page: the placeholder page as embedded, without its fallback script (with it the
# peer would leave the page before painting it).
page=$build/generated/config/index.html
[ -f "$page" ] || { echo "missing $page (configure the build)" >&2; exit 2; }
awk '/<script>/ { skip = 1 } !skip { print } /<\/script>/ { skip = 0 }' "$page" > "$work/page.html"

# A display of our own.
source "$root/scripts/lib/xvfb.sh"
start_private_xvfb
export DISPLAY=$display

# Each program keeps its own (warm) data folders; no session bus, no accessibility bus.
for kind in bare held shipped peer; do mkdir -p "$work/$kind"/{home,config,data,cache}; done

cat > "$work/inner.sh" <<'INNER'
set -euo pipefail
work=$1 rounds=$2 dovra=$3 dovra_test=$4
probe() {  # kind colour program...
  local kind=$1 colour=$2
  shift 2
  env HOME="$work/$kind/home" XDG_CONFIG_HOME="$work/$kind/config" \
    XDG_DATA_HOME="$work/$kind/data" XDG_CACHE_HOME="$work/$kind/cache" \
    DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1 \
    "$work/winprobe" -c "$colour" -t 30000 -- "$@"
}
run() {
  case $1 in
    A) echo "A $(probe bare 313338 "$work/bare-webkit")" ;;
    B) echo "B $(probe held 313338 env DOVRA_TEST_HOLD_NAVIGATION=1 DOVRA_TEST_BACKGROUND=#000000 "$dovra_test")" ;;
    C) echo "C $(probe shipped 313338 "$dovra")" ;;
    D) echo "D $(probe peer 313338 "$work/webview-peer" "$work/page.html")" ;;
  esac
}
order=(A B C D)
round() {  # the order rotated by $1
  for i in 0 1 2 3; do run "${order[$(( (i + $1) % 4 ))]}"; done
}
round 0 > /dev/null  # warm-up: data folders, caches
: > "$work/accepted"
for r in $(seq "$rounds"); do round "$r"; done
INNER

unshare -mn "$root/scripts/held-network.sh" "$work/accepted" \
  bash "$work/inner.sh" "$work" "$rounds" "$dovra" "$dovra_test" | tee "$work/runs.txt"

awk '
  function median(list, n,   i, j, t, a) {
    for (i = 1; i <= n; i++) a[i] = list[i]
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  {
    kind = $1
    for (f = 2; f <= NF; f++) { split($f, kv, "="); v[kv[1]] = kv[2] }
    if (v["paint_ms"] < 0 || v["status"] != 0) bad[kind]++
    n[kind]++; paint[kind, n[kind]] = v["paint_ms"]; hwm[kind, n[kind]] = v["hwm_kb"]
  }
  END {
    split("A B C D", kinds, " ")
    for (o = 1; o <= 4; o++) {
      k = kinds[o]
      for (i = 1; i <= n[k]; i++) { p[i] = paint[k, i]; h[i] = hwm[k, i] }
      mp[k] = median(p, n[k]); mh[k] = median(h, n[k])
      printf "%s: runs=%d failed=%d median paint_ms=%.1f median hwm_kb=%d\n", k, n[k], bad[k] + 0, mp[k], mh[k]
    }
    printf "B/A paint ratio %.3f (goal <= 1.10); B-A peak memory %+.1f MB (goal <= +10 MB)\n", mp["B"] / mp["A"], (mh["B"] - mh["A"]) / 1024
    printf "B/D paint ratio %.3f (goal <= 0.95); B-D peak memory %+.1f MB\n", mp["B"] / mp["D"], (mh["B"] - mh["D"]) / 1024
    printf "C/A first #313338 frame ratio %.3f (goal <= 0.5); C-A peak memory %+.1f MB\n", mp["C"] / mp["A"], (mh["C"] - mh["A"]) / 1024
  }' "$work/runs.txt"

# Every run of C must have waited on the listener, not on an error page.
held=$(wc -l < "$work/accepted")
echo "connections held by the listener during the measured runs: $held (runs of C: $rounds)"
[ "$held" -ge "$rounds" ] || { echo "the shipped program did not wait on the listener" >&2; exit 1; }
