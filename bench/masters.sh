#!/usr/bin/env bash
# The masters step (patch digest, xdelta3, output size and digest, rename) on a generated 64 MB
# master beside a bare `xdelta3 -d` of the same patch; best of five each, page cache warm.
#   bench/masters.sh [MB, default 64]
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-64}

cmake --preset release -DMORVIK_BUILD_BENCH=ON >/dev/null
cmake --build --preset release --target masters_bench >/dev/null
bench=$PWD/build/release/bench/masters_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

head -c "$((mb * 1000000))" /dev/urandom >"$work/original.esm"
# The cleaned form: a record block removed and a few bytes rewritten, as a cleaning tool would.
python3 - "$work" <<'PY'
import sys
d = open(sys.argv[1] + "/original.esm", "rb").read()
n = len(d)
open(sys.argv[1] + "/cleaned.esm", "wb").write(d[: n // 64] + d[n // 64 + n // 160 : n // 2] + b"cleaned" * 100 + d[n // 2 :])
PY
xdelta3 -e -f -s "$work/original.esm" "$work/cleaned.esm" "$work/patch.vcdiff"

best() { sort -n | head -1; }
bare=$(for _ in 1 2 3 4 5; do
  start=$(date +%s%N)
  xdelta3 -d -f -s "$work/original.esm" "$work/patch.vcdiff" "$work/bare.esm"
  echo "$(( ($(date +%s%N) - start) / 1000 ))"
done | best | awk '{ printf "%.3f", $1 / 1000 }')
ours=$(for _ in 1 2 3 4 5; do "$bench" "$work"; done | best)
cmp -s "$work/cleaned.esm" "$work/game/Data/Dragonborn.esm" || { echo "the cleaned master differs" >&2; exit 1; }
ratio=$(awk -v a="$ours" -v b="$bare" 'BEGIN { printf "%.3f", a / b }')
echo "clean_masters: ${ours} ms   xdelta3 -d: ${bare} ms   ratio ${ratio} (target at most 1.05)"
