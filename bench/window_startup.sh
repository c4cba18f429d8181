#!/usr/bin/env bash
# Cold start of the launcher window to the page's first paint, beside the same shell showing a blank
# page, and the idle launcher's memory.
#   bench/window_startup.sh [runs]   (default 5; uses the release build, builds it if needed)
# Each run starts the release launcher on a virtual display with a fresh data folder, against the
# demo backend (BENCH_API_URL overrides it, e.g. a closed port for "backend down"), and times,
# from the moment the script starts it, until it logs that the page painted; then the same with
# MORVIK_BENCH_PAGE=blank (the shell's built-in blank page with the bridge and nothing else). The
# two alternate run by run, so both see the same machine. Memory is the
# resident size 3 s after the paint, of the launcher process alone and of its whole process
# tree (WebKit's web and network processes included; shared pages count in each process).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}

xvfb_pid=""
server_pid=""
trap 'kill $xvfb_pid $server_pid 2>/dev/null; rm -rf "$work"' EXIT
work=""
# shellcheck source=bench/release_demo.sh
source bench/release_demo.sh

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
tree() { echo "$1"; for child in $(pgrep -P "$1"); do tree "$child"; done; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Starts the launcher showing page $1 ("full" or "blank"); leaves the milliseconds to its first
# paint in $elapsed and the process id in $pid.
first_paint() {
  local kind=$1 run=$2 home="$work/home-$1-$2" log="$work/log-$1-$2"
  mkdir -p "$home"
  local page=""
  [[ $kind == blank ]] && page=blank
  local start
  start=$(now_ms)
  HOME="$home" APPDATA="$home/appdata" API_URL="${BENCH_API_URL:-$api_url}" MORVIK_BENCH_PAGE="$page" \
    "$launcher" >"$log" 2>/dev/null &
  pid=$!
  for _ in $(seq 3000); do
    if grep -q '^\[shell\] page shown' "$log"; then elapsed=$(( $(now_ms) - start )); return; fi
    sleep 0.005
  done
  echo "run $run ($kind): the page never painted" >&2
  exit 1
}

stop() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; sleep 0.5; }

full=()
blank=()
for run in $(seq "$runs"); do
  first_paint full "$run"
  full+=("$elapsed")
  if [[ $run -eq $runs ]]; then
    sleep 3
    own=$(rss_kb "$pid")
    total=0
    for member in $(tree "$pid"); do total=$((total + $(rss_kb "$member"))); done
  fi
  stop
  first_paint blank "$run"
  blank+=("$elapsed")
  stop
done

median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
full_median=$(median "${full[@]}")
blank_median=$(median "${blank[@]}")
echo "start to first paint, full page (ms): ${full[*]}  median $full_median"
echo "start to first paint, blank page (ms): ${blank[*]}  median $blank_median"
awk -v f="$full_median" -v b="$blank_median" 'BEGIN { printf "full / blank: %.2f\n", f / b }'
echo "idle resident memory: launcher $((own / 1024)) MB, whole process tree $((total / 1024)) MB"
