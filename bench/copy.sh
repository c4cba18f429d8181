#!/usr/bin/env bash
# The game copy (vanilla file list, each file through a temporary name, reflink or in-kernel copy)
# beside `cp -r` of the same generated game tree, each followed by `sync` inside the timed part.
#   bench/copy.sh [MB of archives, default 2048]
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-2048}

cmake --preset release -DMORVIK_BUILD_BENCH=ON >/dev/null
cmake --build --preset release --target copy_bench >/dev/null
bench=$PWD/build/release/bench/copy_bench
work=$(mktemp -d "${TMPDIR:-/tmp}/morvik-copy-XXXXXX")
trap 'rm -rf "$work"' EXIT

# A game shaped like the real one: eight large archives and ~2 000 small files.
src="$work/Skyrim Special Edition"
mkdir -p "$src/Data/Video" "$src/Data/Strings"
head -c 1000000 /dev/urandom >"$src/SkyrimSE.exe"
head -c 250000000 /dev/urandom >"$src/Data/Skyrim.esm"
for i in $(seq 0 7); do head -c "$((mb * 1000000 / 8))" /dev/urandom >"$src/Data/Skyrim - Textures$i.bsa"; done
for i in $(seq 2000); do head -c 4000 /dev/urandom >"$src/Data/Video/clip$i.bik"; done
sync

# Taken in turns, so that neither side always meets the disk right after the other's writeback;
# a first round of both is not counted (the first writes to a fresh virtual disk are slow, and the
# source may have left the cache since it was written); best of five each.
cp_runs=() ours_runs=()
for round in 0 1 2 3 4 5; do
  rm -rf "$work/cp" "$work/ours"; sync
  start=$(date +%s%N)
  "$bench" "$src" "$work/ours" >/dev/null && sync
  ours_runs+=("$(( ($(date +%s%N) - start) / 1000000 ))")
  rm -rf "$work/cp" "$work/ours"; sync
  start=$(date +%s%N)
  cp -r "$src" "$work/cp" && sync
  cp_runs+=("$(( ($(date +%s%N) - start) / 1000000 ))")
  if ((round == 0)); then cp_runs=() ours_runs=(); fi
done
best() { printf '%s\n' "$@" | sort -n | head -1; }
cp_ms=$(best "${cp_runs[@]}")
ours_ms=$(best "${ours_runs[@]}")
echo "runs (ms): game copy ${ours_runs[*]}   cp -r + sync ${cp_runs[*]}"
ratio=$(awk -v a="$cp_ms" -v b="$ours_ms" 'BEGIN { printf "%.3f", a / b }')
echo "game copy: ${ours_ms} ms   cp -r + sync: ${cp_ms} ms   speed ratio ${ratio} (target at least 1.0)"
