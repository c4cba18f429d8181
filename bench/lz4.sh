#!/usr/bin/env bash
# The launcher's LZ4 frame decoder against liblz4's LZ4F_decompress (checksums skipped) on the same
# 16 MiB frames (64 KiB linked blocks, and 4 MiB independent ones). Prints both throughputs and the
# ratio for each framing (medians of nine runs, interleaved at random, as the machine's speed drifts).
#   bench/lz4.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps
cmake --preset release -DMORVIK_BUILD_BENCH=ON >/dev/null
cmake --build --preset release --target lz4_bench >/dev/null
build/release/bench/lz4_bench --benchmark_format=json --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.5 --benchmark_report_aggregates_only=true \
  2>/dev/null | python3 -c '
import json, sys
d = json.load(sys.stdin)
best = {}
for b in d["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name, arg = b["run_name"].split("/")[:2]
    best[(name, arg)] = b["bytes_per_second"] / 1048576
for arg, label in (("0", "64 KiB linked blocks"), ("1", "4 MiB independent blocks")):
    ours, theirs = best[("BM_Ours", arg)], best[("BM_Liblz4", arg)]
    print(f"{label}: ours {ours:.0f} MiB/s   liblz4 {theirs:.0f} MiB/s   ratio {ours / theirs:.3f}")
'
