#!/usr/bin/env bash
# Cold start of the launcher window to the page's first paint, and the idle launcher's memory.
#   bench/window_startup.sh [runs]   (default 5; uses the release build, builds it if needed)
# Prints each run's start-to-paint time as the launcher measures it from process start, the
# median, and the resident memory of the idle launcher (its own process and with WebKit's
# web and network processes) 3 s after the page painted.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
launcher=$PWD/build/release/src/shell/morvik-launcher

work=$(mktemp -d)
xvfb_pid=""
trap '[[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$work"' EXIT
Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }

times=()
for run in $(seq "$runs"); do
  home="$work/home$run"
  mkdir -p "$home"
  HOME="$home" APPDATA="$home/appdata" API_URL="http://127.0.0.1:9" "$launcher" >"$work/log$run" 2>/dev/null &
  pid=$!
  for _ in $(seq 300); do grep -q '^\[shell\] page shown' "$work/log$run" && break; sleep 0.05; done
  ms=$(sed -n 's/^\[shell\] page shown after \([0-9]*\) ms$/\1/p' "$work/log$run")
  times+=("$ms")
  if [[ $run -eq $runs ]]; then
    sleep 3
    own=$(rss_kb "$pid")
    total=$own
    for child in $( { pgrep -P "$pid"; pgrep -f '^/usr/lib/.*/WebKit(Web|Network)Process' || true; } | sort -u); do
      total=$((total + $(rss_kb "$child")))
    done
  fi
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
  sleep 0.5
done

sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(printf '%s\n' "$sorted" | sed -n "$(( (runs + 1) / 2 ))p")
echo "start to first paint (ms): ${times[*]}  median $median"
echo "idle resident memory: launcher $((own / 1024)) MB, with WebKit processes $((total / 1024)) MB"
