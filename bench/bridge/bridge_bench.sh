#!/usr/bin/env bash
# Round trip of the page bridge in the real window: from a page's call of an admitted command
# until its promise settles, over sequential calls made by the placeholder page of dovra-test
# (held there by DOVRA_TEST_HOLD_NAVIGATION=1) on a private Xvfb display.
#
#   bench/bridge/bridge_bench.sh [CALLS] [COMMAND]   (defaults 1000, plugin:window|title)
#
# Environment: DOVRA_BUILD (default build) is the build folder holding src/dovra-test.
#
# The page's clock (performance.now()) only moves in whole milliseconds, so each call is timed
# against its edges: it starts right at a tick, and once its promise settles the page counts
# busy-loop turns up to the next tick and then over the whole millisecond after it; their ratio
# gives the time that was left to the tick. A reading whose counts were held up by the system (a
# count spanning more than one step) is dropped; "timed" says how many were kept. Timed this way,
# an empty await reads some 15 us at the median on a busy machine. As a check, the mean of the
# kept readings stands beside the plain mean of as many calls made back to back, which needs no
# finer clock.
#
# Nothing leaves the machine: every proxy variable points at a closed port on 127.0.0.1 and the
# held program never navigates to the web application.
set -euo pipefail

calls=${1:-1000}
command=${2:-plugin:window|title}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${DOVRA_BUILD:-$root/build}" && pwd)
program=$build/src/dovra-test
[ -x "$program" ] || { echo "missing $program (build the dovra-test target)" >&2; exit 2; }
[[ "$calls" =~ ^[1-9][0-9]*$ ]] || { echo "CALLS must be a positive number" >&2; exit 2; }
[[ "$command" =~ ^[A-Za-z0-9_:|-]+$ ]] || { echo "unexpected COMMAND" >&2; exit 2; }

source "$here/held_page.sh"
work=$(mktemp -d /tmp/dovra-bridge-bench.XXXXXX)
trap stop_held_page EXIT
start_private_xvfb

read -r -d '' script <<JS || true
const calls = $calls;
const command = "$command";
const bridge = window.__DOVRA_BRIDGE__;
const nextTick = () => { const t0 = performance.now(); let t; while ((t = performance.now()) === t0); return t; };
// Now, read as the time left until the clock's next tick, counted in busy-loop turns; the rate of
// turns is taken from the whole millisecond right after, so that it is the rate of the moment.
// Gives that reading (NaN if a count was held up) and the tick that ends the second count.
const settledAt = () => {
  const t0 = performance.now();
  let left = 0, full = 0, t1, t2;
  while ((t1 = performance.now()) === t0) ++left;
  while ((t2 = performance.now()) === t1) ++full;
  // A count that took more than one step was held up by the system: no reading.
  const held = t1 - t0 !== 1 || t2 - t1 !== 1;
  return [held ? NaN : t1 - Math.min(left / full, 1), t2];
};
for (let i = 0; i < 100; ++i) await bridge.invoke(command);  // warm up
const plainStart = performance.now();
for (let i = 0; i < calls; ++i) await bridge.invoke(command);
const plainMeanUs = (performance.now() - plainStart) * 1000 / calls;
const us = [];
// Each call starts at the tick that ended the wait after the previous one.
let start = nextTick();
for (let i = 0; i < calls; ++i) {
  await bridge.invoke(command);
  const [end, tick] = settledAt();
  if (!Number.isNaN(end)) us.push((end - start) * 1000);
  start = tick;
}
us.sort((a, b) => a - b);
const at = (q) => us[Math.min(us.length - 1, Math.ceil(q * us.length) - 1)];
const mean = us.reduce((a, b) => a + b, 0) / us.length;
const r = (x) => Math.round(x);
return "command=" + command + " calls=" + calls + " median_us=" + r(at(0.5)) + " p90_us=" +
    r(at(0.9)) + " min_us=" + r(us[0]) + " max_us=" + r(us[us.length - 1]) + " mean_us=" +
    r(mean) + " back_to_back_mean_us=" + r(plainMeanUs) + " timed=" + us.length;
JS

start_held_page "$script"
wait_held_page 120
echo "$result"
