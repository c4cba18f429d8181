#!/usr/bin/env bash
# A process-list query ("does SkyrimSE.exe run?") with 500 processes on the machine, side by side
# with `pgrep -f SkyrimSE.exe` as the anchor. Prints both times per query and their ratio.
#   bench/process_list.sh [processes, default 500]
set -euo pipefail
cd "$(dirname "$0")/.."
want=${1:-500}

cmake --preset release -DMORVIK_BUILD_BENCH=ON >/dev/null
cmake --build --preset release --target process_list_bench >/dev/null
bench=build/release/bench/process_list_bench

# Sleepers until the list holds `want` processes, one of them named like the game.
dir=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$dir"' EXIT
cp "$(command -v sleep)" "$dir/SkyrimSE.exe"
"$dir/SkyrimSE.exe" 600 &
pids+=($!)
while (( $(ls /proc | grep -c '^[0-9]') < want )); do
  sleep 600 &
  pids+=($!)
done
count=$(ls /proc | grep -c '^[0-9]')

# pgrep: mean of 200 runs, each a whole query as a caller would make it (start, scan, exit).
runs=200
start=$(date +%s%N)
for _ in $(seq "$runs"); do pgrep -f SkyrimSE.exe >/dev/null; done
pgrep_ms=$(awk -v ns="$(( $(date +%s%N) - start ))" -v n="$runs" 'BEGIN { printf "%.3f", ns / n / 1e6 }')

ours_ms=$("$bench" --benchmark_format=json --benchmark_repetitions=3 --benchmark_report_aggregates_only=true 2>/dev/null |
  python3 -c 'import json,sys; d=json.load(sys.stdin); print("%.3f" % next(b["real_time"] for b in d["benchmarks"] if b.get("aggregate_name")=="mean"))')
ratio=$(awk -v a="$ours_ms" -v b="$pgrep_ms" 'BEGIN { printf "%.3f", a / b }')
echo "processes: $count   process list query: ${ours_ms} ms   pgrep -f: ${pgrep_ms} ms   ratio ${ratio}"
