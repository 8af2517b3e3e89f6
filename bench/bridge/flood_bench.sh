#!/usr/bin/env bash
# How the window keeps up with a window manager while its page floods the bridge: the placeholder
# page of dovra-test (held there by DOVRA_TEST_HOLD_NAVIGATION=1) sends, a few rounds over, either
# the largest request the bridge takes or 10,000 calls at once, while wm_ping sends the window a
# _NET_WM_PING every 20 ms. Prints the flood's own figures and wm_ping's line (median, 99th
# percentile and longest answer time of the pings; `late` counts those over 100 ms) and the
# program's peak resident memory.
#
#   bench/bridge/flood_bench.sh [largest-string|largest-array|calls] [ROUNDS, default 3]
#
# Environment: DOVRA_BUILD (default build) is the build folder holding src/dovra-test and
# bench/bridge/wm_ping. Nothing leaves the machine (every proxy variable points at a closed port).
set -euo pipefail

flood=${1:-largest-string}
rounds=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${DOVRA_BUILD:-$root/build}" && pwd)
program=$build/src/dovra-test
pinger=$build/bench/bridge/wm_ping
for exe in "$program" "$pinger"; do
  [ -x "$exe" ] || { echo "missing $exe (build it first)" >&2; exit 2; }
done
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "ROUNDS must be a positive number" >&2; exit 2; }

# The request text is the bridge script's own: {"key":"<20>","cmd":"plugin:window|title","args":...}
# and its frame adds 8 bytes and the page's URL, all within 64 MiB.
case $flood in
  largest-string)
    send='const size = 64 * 1024 * 1024 - 8 - location.href.length - 70;
const args = "a".repeat(size - 2);
const once = () => bridge.invoke("plugin:window|title", args);' ;;
  largest-array)
    send='const size = 64 * 1024 * 1024 - 8 - location.href.length - 70;
const args = new Array(Math.floor((size - 1) / 2)).fill(0);
const once = () => bridge.invoke("plugin:window|title", args);' ;;
  calls)
    send='const once = () => Promise.all(Array.from({length: 10000}, () => bridge.invoke("plugin:window|title")));' ;;
  *) echo "unknown flood $flood" >&2; exit 2 ;;
esac

source "$here/held_page.sh"
work=$(mktemp -d /tmp/dovra-flood-bench.XXXXXX)
ping=""
cleanup() {
  [ -n "$ping" ] && kill "$ping" 2>/dev/null
  stop_held_page
}
trap cleanup EXIT
start_private_xvfb

read -r -d '' script <<JS || true
const bridge = window.__DOVRA_BRIDGE__;
$send
await new Promise((r) => setTimeout(r, 1000));  // the pings' baseline
const ms = [];
let outcome;
for (let i = 0; i < $rounds; ++i) {
  const t0 = performance.now();
  outcome = await once().then((v) => "ok", (e) => String(e).slice(0, 80));
  ms.push(Math.round(performance.now() - t0));
}
await new Promise((r) => setTimeout(r, 500));
return "flood=$flood rounds_ms=" + ms.join(",") + " outcome=" + outcome;
JS

start_held_page "$script"
DISPLAY="$display" "$pinger" "$child" 20 >"$work/ping" &
ping=$!
status=0
wait_held_page 300 || status=$?
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$child/status" 2>/dev/null || echo "?")
kill -INT "$ping" 2>/dev/null || true
wait "$ping" || true
ping=""
[ "$status" -eq 0 ] || exit 1
echo "$result hwm_kb=$hwm $(cat "$work/ping")"
