#!/usr/bin/env bash
# 1. Extraction through the launcher's 7-Zip runner beside a bare `7zz x` of the same generated
#    200 MB archive of mixed files (best of three each; the page cache is warm for both).
# 2. The MO2 binaries fingerprint on an instance with 1 000 mods beside `find` over the same tree.
#   bench/mo2.sh [archive MiB, default 200]
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-200}

cmake --preset release -DMORVIK_BUILD_BENCH=ON >/dev/null
cmake --build --preset release --target mo2_bench >/dev/null
bench=$PWD/build/release/bench/mo2_bench
seven=$(command -v 7zz)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Mixed content: large incompressible files, many small text files.
mkdir -p "$work/src/Data/textures" "$work/src/Data/meshes"
for i in $(seq 8); do head -c "$((mib * 1048576 / 10))" /dev/urandom >"$work/src/Data/textures/t$i.dds"; done
for i in $(seq 2000); do printf 'mesh %d %s\n' "$i" "$(head -c 600 /dev/urandom | base64 -w0)" >"$work/src/Data/meshes/m$i.nif"; done
(cd "$work/src" && "$seven" a -mx=1 -bd "$work/pack.7z" . >/dev/null)

best() { sort -n | head -1; }
bare=$(for _ in 1 2 3; do
  rm -rf "$work/out"
  start=$(date +%s%N)
  "$seven" x -y -bso0 -bsp0 "-o$work/out" "$work/pack.7z"
  echo "$(( ($(date +%s%N) - start) / 1000000 ))"
done | best)
ours=$(for _ in 1 2 3; do
  rm -rf "$work/out"
  "$bench" extract "$seven" "$work/pack.7z" "$work/out" 2>/dev/null
done | best)
size=$(du -m "$work/pack.7z" | cut -f1)
echo "extraction of a ${size} MB archive: runner ${ours} ms   bare 7zz x: ${bare} ms   ratio $(awk -v a="$ours" -v b="$bare" 'BEGIN { printf "%.3f", a / b }')"

# An instance: MO2's own binaries and 1 000 mods of 20 files each.
base="$work/instance"
mkdir -p "$base/dlls" "$base/plugins"
for i in $(seq 120); do head -c 4096 /dev/zero >"$base/dlls/lib$i.dll"; done
for i in $(seq 40); do head -c 1024 /dev/zero >"$base/plugins/p$i.dll"; done
touch "$base/ModOrganizer.exe"
for m in $(seq 1000); do
  mkdir -p "$base/mods/mod$m/meshes"
  for f in $(seq 20); do : >"$base/mods/mod$m/meshes/f$f.nif"; done
done
print=$(for _ in 1 2 3 4 5; do "$bench" fingerprint "$base" 2>/dev/null; done | best)
find_ms=$(for _ in 1 2 3 4 5; do
  start=$(date +%s%N)
  find "$base" -type f >/dev/null
  echo "$(( ($(date +%s%N) - start) / 1000000 ))"
done | best)
echo "fingerprint of an instance with 1000 mods: ${print} ms   find over the same tree: ${find_ms} ms"
