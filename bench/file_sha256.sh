#!/usr/bin/env bash
# The launcher's file digest against `openssl dgst -sha256` on the same 1 GiB file, page cache
# warm, side by side in one run. Prints both throughputs and their ratio.
#   bench/file_sha256.sh [size in MiB, default 1024]
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}

cmake --preset release -DMORVIK_BUILD_BENCH=ON >/dev/null
cmake --build --preset release --target file_sha256_bench >/dev/null
bench=build/release/bench/file_sha256_bench

file=$(mktemp /tmp/morvik-sha256-XXXXXX.bin)
trap 'rm -f "$file"' EXIT
head -c "$((mib * 1048576))" /dev/urandom >"$file"
cat "$file" >/dev/null  # warm the page cache

# openssl: best of three runs.
best=""
for _ in 1 2 3; do
  start=$(date +%s%N)
  openssl dgst -sha256 "$file" >/dev/null
  ns=$(( $(date +%s%N) - start ))
  [[ -z "$best" || $ns -lt $best ]] && best=$ns
done
openssl_mibs=$(awk -v b="$best" -v m="$mib" 'BEGIN { printf "%.1f", m / (b / 1e9) }')

ours=$("$bench" --file="$file" --benchmark_format=json --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null |
  python3 -c 'import json,sys; d=json.load(sys.stdin); print(max(b["bytes_per_second"] for b in d["benchmarks"] if b.get("aggregate_name")=="mean")/1048576)')
ours_mibs=$(printf '%.1f' "$ours")
ratio=$(awk -v a="$ours" -v b="$openssl_mibs" 'BEGIN { printf "%.3f", a / b }')
echo "file_sha256: ${ours_mibs} MiB/s   openssl dgst -sha256: ${openssl_mibs} MiB/s   ratio ${ratio}"
