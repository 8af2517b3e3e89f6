#!/usr/bin/env bash
# Check + download + verification of a signed 256 MiB package from a loopback server, beside
# curl fetching the same URL to /dev/null and `minisign -V` verifying the same file, in one run.
# Goal: our time at most 1.2 times the sum of theirs; our peak memory at most the package size
# + 64 MiB.
#
#   bench/services/updater/update_bench.sh [ROUNDS] [MIB]     (defaults 5 and 256)
#
# DOVRA_BUILD (default build) is the build folder holding bench/services/updater/bench_update.
set -euo pipefail

rounds=${1:-5}
mib=${2:-256}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=$(cd "${DOVRA_BUILD:-$root/build}" && pwd)
tool=$build/bench/services/updater/bench_update
[ -x "$tool" ] || { echo "build $tool first (cmake --build $build --target bench_update)" >&2; exit 1; }

work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/package"
minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
minisign -S -s "$work/key.sec" -m "$work/package" -x "$work/package.sig" >/dev/null
base64 -w0 "$work/key.pub" >"$work/key.b64"
base64 -w0 "$work/package.sig" >"$work/sig.b64"

"$tool" serve "$work/package" "$work/sig.b64" "$work/port" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
endpoint="http://127.0.0.1:$port/update"
package_url="http://127.0.0.1:$port/package"

now() { date +%s.%N; }
ours=() theirs=() memory=()
for round in $(seq "$rounds"); do
  # Alternate the order so that drift hits both sides alike.
  for side in $( ((round % 2)) && echo "ours theirs" || echo "theirs ours"); do
    if [ "$side" = ours ]; then
      start=$(now)
      read -r bytes rss < <("$tool" fetch "$endpoint" "$work/key.b64")
      ours+=("$(echo "$(now) - $start" | bc -l)")
      memory+=("$rss")
      [ "$bytes" -eq $((mib * 1024 * 1024)) ] || { echo "fetched $bytes bytes" >&2; exit 1; }
    else
      start=$(now)
      curl -s -o /dev/null "$package_url"
      minisign -Vm "$work/package" -x "$work/package.sig" -p "$work/key.pub" -q
      theirs+=("$(echo "$(now) - $start" | bc -l)")
    fi
  done
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
our_time=$(median "${ours[@]}")
their_time=$(median "${theirs[@]}")
peak=$(printf '%s\n' "${memory[@]}" | sort -g | tail -1)
limit=$(((mib + 64) * 1024))
ratio=$(echo "$our_time / $their_time" | bc -l)
printf 'package            %d MiB, %d rounds\n' "$mib" "$rounds"
printf 'curl + minisign -V %.3f s (median)\n' "$their_time"
printf 'check+download+verify %.3f s (median), ratio %.2f (goal <= 1.20)\n' "$our_time" "$ratio"
printf 'peak memory        %d KiB (goal <= %d KiB)\n' "$peak" "$limit"
