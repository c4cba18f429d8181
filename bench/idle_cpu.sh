#!/usr/bin/env bash
# CPU the idle launcher uses: the window shown against the demo backend on a virtual display,
# nothing happening. After the page has painted and settled, the CPU time of the launcher's whole
# process tree (WebKit's web and network processes included) is sampled over a window, and shown
# as a share of one core; the virtual display's own share is shown beside it.
#   bench/idle_cpu.sh [seconds]   (default 30; uses the release build, builds it if needed)
set -euo pipefail
cd "$(dirname "$0")/.."
window=${1:-30}
settle=${BENCH_SETTLE:-5}

xvfb_pid=""
server_pid=""
pid=""
trap 'kill $pid $xvfb_pid $server_pid 2>/dev/null; rm -rf "$work"' EXIT
work=""
# shellcheck source=bench/release_demo.sh
source bench/release_demo.sh

mkdir -p "$work/home"
HOME="$work/home" APPDATA="$work/home/appdata" API_URL="${BENCH_API_URL:-$api_url}" "$launcher" >"$work/log" 2>/dev/null &
pid=$!
for _ in $(seq 3000); do grep -q '^\[shell\] page shown' "$work/log" && break; sleep 0.01; done
grep -q '^\[shell\] page shown' "$work/log" || { echo "the page never painted" >&2; exit 1; }
sleep "$settle"

tree() { echo "$1"; for child in $(pgrep -P "$1"); do tree "$child"; done; }
# utime + stime of one process, in clock ticks (0 once it is gone)
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
tree_ticks() { local sum=0; for member in $(tree "$pid"); do sum=$((sum + $(ticks "$member"))); done; echo "$sum"; }

hz=$(getconf CLK_TCK)
before=$(tree_ticks)
display_before=$(ticks "$xvfb_pid")
start=$(date +%s%N)
sleep "$window"
after=$(tree_ticks)
display_after=$(ticks "$xvfb_pid")
seconds=$(awk -v a="$start" -v b="$(date +%s%N)" 'BEGIN { print (b - a) / 1e9 }')
awk -v t=$((after - before)) -v d=$((display_after - display_before)) -v hz="$hz" -v s="$seconds" -v n="$(tree "$pid" | wc -l)" 'BEGIN {
  printf "idle CPU over %.1f s: launcher tree (%d processes) %.1f%% of one core; virtual display %.1f%%\n",
         s, n, 100 * t / hz / s, 100 * d / hz / s
}'
