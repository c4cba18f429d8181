#!/usr/bin/env bash
# Parsing and normalizing a 100 000-file install manifest beside nlohmann's bare parse of the same
# text. Prints both rates (file entries per second) and their ratio (ours / bare parse), and our
# rate when all the files are in one mod (a long list must not cost more per entry).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release -DMORVIK_BUILD_BENCH=ON >/dev/null
cmake --build --preset release --target manifest_bench >/dev/null
build/release/bench/manifest_bench --benchmark_format=json --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null | python3 -c '
import json, sys
d = json.load(sys.stdin)
mean = {b["run_name"].split("/")[0]: b for b in d["benchmarks"] if b.get("aggregate_name") == "mean"}
bare, ours, one = mean["BM_BareParse"], mean["BM_ParseAndPlan"], mean["BM_ParseAndPlanOneMod"]
print("parse + plan: %.0f ms (%.0f entries/s)   bare parse: %.0f ms (%.0f entries/s)   ratio %.3f" % (
    ours["real_time"], ours["items_per_second"], bare["real_time"], bare["items_per_second"],
    ours["items_per_second"] / bare["items_per_second"]))
print("the same files in one mod: %.0f ms (%.0f entries/s)" % (one["real_time"], one["items_per_second"]))'
