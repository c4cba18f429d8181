#!/usr/bin/env bash
# Cold start of the launcher window to the page's first paint, and the idle launcher's memory.
#   bench/window_startup.sh [runs]   (default 5; uses the release build, builds it if needed)
# Each run starts the release launcher on a virtual display with a fresh data folder, against the
# demo backend (BENCH_API_URL overrides it, e.g. a closed port for "backend down"), and times,
# from the moment the script starts it, until it logs that the page painted. Memory is the
# resident size 3 s after the paint, of the launcher process alone and of its whole process
# tree (WebKit's web and network processes included; shared pages count in each process).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
launcher=$PWD/build/release/src/shell/morvik-launcher
devserver=$PWD/build/release/tools/devserver/devserver

work=$(mktemp -d)
xvfb_pid=""
server_pid=""
trap 'kill $xvfb_pid $server_pid 2>/dev/null; rm -rf "$work"' EXIT

# The launcher talks to the demo backend, as a player's launcher talks to the community's.
"$devserver" --port 0 >"$work/devserver.out" 2>/dev/null &
server_pid=$!
for _ in $(seq 100); do grep -q 'listening on' "$work/devserver.out" && break; sleep 0.05; done
api_url=$(sed -n 's/^devserver listening on //p' "$work/devserver.out")
Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
tree() { echo "$1"; for child in $(pgrep -P "$1"); do tree "$child"; done; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

times=()
for run in $(seq "$runs"); do
  home="$work/home$run"
  mkdir -p "$home"
  start=$(now_ms)
  HOME="$home" APPDATA="$home/appdata" API_URL="${BENCH_API_URL:-$api_url}" "$launcher" >"$work/log$run" 2>/dev/null &
  pid=$!
  painted=""
  for _ in $(seq 3000); do
    if grep -q '^\[shell\] page shown' "$work/log$run"; then painted=$(now_ms); break; fi
    sleep 0.005
  done
  [[ -n "$painted" ]] || { echo "run $run: the page never painted" >&2; exit 1; }
  times+=("$((painted - start))")
  if [[ $run -eq $runs ]]; then
    sleep 3
    own=$(rss_kb "$pid")
    total=0
    for member in $(tree "$pid"); do total=$((total + $(rss_kb "$member"))); done
  fi
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
  sleep 0.5
done

median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (runs + 1) / 2 ))p")
echo "start to first paint (ms): ${times[*]}  median $median"
echo "idle resident memory: launcher $((own / 1024)) MB, whole process tree $((total / 1024)) MB"
