#!/usr/bin/env bash
# Saving a store of 10,000 keys against the JSON library's pretty dump and one write call, both in
# one run of bench_store with their repetitions interleaved (the machine is shared): the median
# of each and its ratio to the yardstick, whose goal is at most 1.5.
#
#   bench/services/store/save_ratio.sh [path/to/bench_store] [repetitions, default 9]
set -euo pipefail
bench=${1:-build/bench/services/store/bench_store}
repetitions=${2:-9}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
echo "load: $(uptime)"
"$bench" --benchmark_filter='Save|DumpAnd' --benchmark_repetitions="$repetitions" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
median = {r["run_name"]: r["real_time"] for r in runs if r.get("aggregate_name") == "median"}
plain = median["BM_NlohmannDumpAndWrite/real_time"]
durable = median["BM_NlohmannDumpAndDurableReplace/real_time"]
print(f"{'benchmark (median, ms)':48} {'time':>8} {'/plain':>7} {'/durable':>8}")
for name, time in median.items():
    print(f"{name:48} {time:8.2f} {time / plain:7.2f} {time / durable:8.2f}")
PY
