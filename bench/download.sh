#!/usr/bin/env bash
# The launcher's download (SHA-256 computed while the bytes arrive, renamed once it matches) beside
# `curl -o` of the same 1 GiB file from the same loopback host, side by side in one run; best of
# five each. Prints both throughputs and their ratio.
#   bench/download.sh [size in MiB, default 1024]
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-1024}

cmake --preset release -DMORVIK_BUILD_BENCH=ON >/dev/null
cmake --build --preset release --target download_bench >/dev/null
bench=build/release/bench/download_bench

work=$(mktemp -d /tmp/morvik-download-XXXXXX)
server=""
trap '[[ -n "$server" ]] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT
head -c "$((mib * 1048576))" /dev/urandom >"$work/source.bin"
digest=$(sha256sum "$work/source.bin" | cut -d' ' -f1)
"$bench" serve "$work/source.bin" >"$work/port" &
server=$!
for _ in $(seq 50); do [[ -s "$work/port" ]] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$work/port")/file"

best_curl=""
best_ours=""
for _ in 1 2 3 4 5; do
  rm -f "$work/curl.bin"
  sync  # earlier runs' dirty pages are written back outside the timed part
  start=$(date +%s%N)
  curl -s -o "$work/curl.bin" "$url"
  ns=$(( $(date +%s%N) - start ))
  [[ -z "$best_curl" || $ns -lt $best_curl ]] && best_curl=$ns

  rm -f "$work/ours.bin" "$work/ours.bin.part"
  sync
  ns=$("$bench" fetch "$url" "$work/ours.bin" "$digest")
  [[ -z "$best_ours" || $ns -lt $best_ours ]] && best_ours=$ns
done
cmp -s "$work/source.bin" "$work/ours.bin" || { echo "download differs from the source" >&2; exit 1; }

curl_mibs=$(awk -v b="$best_curl" -v m="$mib" 'BEGIN { printf "%.1f", m / (b / 1e9) }')
ours_mibs=$(awk -v b="$best_ours" -v m="$mib" 'BEGIN { printf "%.1f", m / (b / 1e9) }')
ratio=$(awk -v a="$best_curl" -v b="$best_ours" 'BEGIN { printf "%.3f", a / b }')
echo "download (with SHA-256): ${ours_mibs} MiB/s   curl -o: ${curl_mibs} MiB/s   ratio ${ratio}"
