#!/usr/bin/env bash
# One pass of the wait for hand-fetched archives over watched folders with 5 000 candidate files
# that do not change (the target: under 50 ms), beside `find -printf %s` listing the same folders
# with their sizes.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release -DMORVIK_BUILD_BENCH=ON >/dev/null
cmake --build --preset release --target watch_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

read -r median slowest passes < <(build/release/bench/watch_bench "$work")
find_ms=$(for _ in 1 2 3; do
  start=$(date +%s%N)
  find "$work/Pobrane" "$work/MorvikRP/downloads" "$work/archives" -maxdepth 1 -type f -printf '%s %f\n' >/dev/null
  echo "$(( ($(date +%s%N) - start) / 1000 ))"
done | sort -n | head -1 | awk '{ printf "%.3f", $1 / 1000 }')
ratio=$(awk -v a="$median" 'BEGIN { printf "%.3f", a / 50 }')
echo "watch pass: median ${median} ms, slowest ${slowest} ms over ${passes} measured passes (target 50 ms: ratio ${ratio})   find -printf %s: ${find_ms} ms"
