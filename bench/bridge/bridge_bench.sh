#!/usr/bin/env bash
# Round trip of the page bridge in the real window: from a page's call of an admitted command
# until its promise settles, over sequential calls made by the placeholder page of dovra-test
# (held there by DOVRA_TEST_HOLD_NAVIGATION=1) on a private Xvfb display.
#
#   bench/bridge/bridge_bench.sh [CALLS] [COMMAND]   (defaults 1000, plugin:window|title)
#
# Environment: DOVRA_BUILD (default build) is the build folder holding src/dovra-test.
#
# The page's clock (performance.now()) moves in steps (whole milliseconds in WebKitGTK), so each call is timed
# against its edges: it starts right at a tick, and once its promise settles the page counts
# busy-loop turns up to the next tick and then over the whole step after it; their ratio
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

# The round trip, timed in the page (round_trip.js).
script=$(sed -e "s/CALLS/$calls/" -e "s/COMMAND/$command/" "$here/round_trip.js")

start_held_page "$script"
wait_held_page 120
echo "$result"
