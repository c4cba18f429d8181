#!/usr/bin/env bash
# The whole Play click in the demo world, in the release launcher's window: from a fresh data folder
# (no game copy, no MO2 instance, the player logged in with Discord) to the started stand-in game.
# Beside it, in the same run, the floors of the work the click cannot avoid: `cp -r` of the demo
# game, `curl` of the archives the click downloads from the demo host, bare `7zz x` of every archive
# it unpacks, and bare `xdelta3 -d` of the masters' patches. Prints each figure, their sum and the
# ratio, per run and for the median.
#   bench/play_click.sh [runs]   (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C  # $EPOCHREALTIME with a decimal point
runs=${1:-3}
scripts/setup-deps
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
launcher=$PWD/build/release/src/shell/morvik-launcher
devserver=$PWD/build/release/tools/devserver/devserver

work=$(mktemp -d "${TMPDIR:-/tmp}/morvik-play-XXXXXX")
# Every program the launcher starts inherits its environment, and this mark in it. MO2's stand-in
# and the game run in sessions of their own, outside the launcher's process tree, so the mark is
# how they are found: by their pids, never by a name another developer's programs may share.
run_mark="MORVIK_BENCH_RUN=play_click-$$-$(date +%s%N)"
started_by_launcher() {  # the pids of this user's processes that carry the mark
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [[ "$pid" != "$$" && -O "$environ" ]] || continue
    if grep -qzxF "$run_mark" "$environ" 2>/dev/null; then echo "$pid"; fi
  done
  return 0
}
end_started_by_launcher() {  # and waits a moment for them to be gone
  local leftovers
  mapfile -t leftovers < <(started_by_launcher)
  ((${#leftovers[@]} == 0)) && return 0
  kill "${leftovers[@]}" 2>/dev/null || true
  for _ in $(seq 50); do
    mapfile -t leftovers < <(started_by_launcher)
    ((${#leftovers[@]} == 0)) && return 0
    sleep 0.1
  done
}
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  end_started_by_launcher
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

home="$work/home"
game="$home/.steam/steam/steamapps/common/Skyrim Special Edition"
"$devserver" --port 0 --world "$work/world" --game "$game" --game-mb 320 --cache "$PWD/build/demo-cache" \
  >"$work/devserver.out" 2>"$work/devserver.log" &
pids+=($!)
for _ in $(seq 1200); do grep -q 'listening on' "$work/devserver.out" && break; sleep 0.05; done
api_url=$(sed -n 's/^devserver listening on //p' "$work/devserver.out")
[[ -n "$api_url" ]] || { echo "play_click: the demo backend did not start" >&2; exit 1; }
read -r _ _ _ mo2_url _ mo2_sha256 < <(grep '^devserver mo2 archive ' "$work/devserver.out") ||
  { echo "play_click: the demo backend named no MO2 archive" >&2; exit 1; }
export MORVIK_MO2_ARCHIVE_URL="$mo2_url" MORVIK_MO2_ARCHIVE_SHA256="$mo2_sha256"
export MORVIK_MASTERS_TABLE=$(sed -n 's/^devserver masters table //p' "$work/devserver.out")
export MORVIK_SKSE_TABLE=$(sed -n 's/^devserver skse table //p' "$work/devserver.out")
export MORVIK_SKSE_URL=$(sed -n 's/^devserver skse site //p' "$work/devserver.out")
export MORVIK_NEXUS_USERS_URL="$api_url/nexus" MORVIK_NEXUS_API_URL="$api_url/nexus"
export API_URL="$api_url" HOME="$home" USERPROFILE="$home" XDG_CONFIG_HOME="$home/.config" \
  XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
profile="$home/Documents/My Games/Skyrim Special Edition"
mkdir -p "$profile" "$home/Downloads"
printf '[Display]\r\niSize W=1280\r\niSize H=720\r\n' >"$profile/SkyrimPrefs.ini"
printf '[General]\r\nsLanguage=POLISH\r\n' >"$profile/Skyrim.ini"
# The pack's Nexus archive is the player's own download (the demo account is not premium).
curl -sf -o "$home/Downloads/DemoLights-2.1.7z" "$api_url/files/archives/DemoLights-2.1.7z"

Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"
# The browser: fetches the login page, which completes the demo login.
mkdir -p "$work/bin"
printf '#!/bin/sh\ncase "$1" in http://*|https://*) exec curl -sfL -o /dev/null -- "$1" ;; esac\nexit 3\n' \
  >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
timed() {  # runs "$@", leaves its milliseconds in $ms
  local start
  start=$(now_ms)
  "$@" >/dev/null 2>&1 || { echo "play_click: $* failed" >&2; exit 1; }
  ms=$(( $(now_ms) - start ))
}
wait_for() {  # pattern, log, hundredths of a second (each log line starts with its time)
  for _ in $(seq "$3"); do grep -q "^[0-9.]* $1" "$2" && return 0; sleep 0.01; done
  return 1
}

# What the click fetches (the player's own DemoLights download is not fetched) and unpacks.
fetched=(Mod.Organizer-2.5.2.7z DemoArmors-1.0.7z MorvikKveldClient-2.4.0.7z DemoRoot-1.0.7z skse64_2_02_06.7z)
unpacked=("${fetched[@]}" DemoLights-2.1.7z)

clicks=()
sums=()
for run in $(seq "$runs"); do
  # Every run as the first: no instance, no launcher data, no link registration.
  rm -rf "$home/MorvikRP" "$work/appdata" "$work/localappdata" "$home/.config" "$home/.local/share"
  mkdir -p "$work/appdata" "$work/localappdata"
  log="$work/launcher-$run.log"
  env "$run_mark" PATH="$work/bin:$PATH" APPDATA="$work/appdata" LOCALAPPDATA="$work/localappdata" "$launcher" 2>/dev/null \
    > >(while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >"$log") &
  launcher_pid=$!
  pids+=("$launcher_pid")
  wait_for '\[shell\] page shown' "$log" 3000 || { echo "run $run: no window" >&2; exit 1; }
  sleep 2
  xdotool mousemove 1000 25 click 1
  wait_for '\[discord\] logged in' "$log" 1000 || { echo "run $run: no Discord login" >&2; exit 1; }
  sleep 1
  sync  # no earlier writes left for the click's copy to wait behind (nor for the floors')
  start=$(now_ms)
  xdotool mousemove 1100 687 click 1
  if ! wait_for '\(\[launch\] game started\|\[install\] ABORT\|.*refused\)' "$log" 30000 ||
    ! grep -q '^[0-9.]* \[launch\] game started' "$log"; then
    cat "$log" >&2
    echo "run $run: the game did not start" >&2
    exit 1
  fi
  click=$(( $(now_ms) - start ))
  if [[ -n "${BENCH_TRACE:-}" ]]; then  # the launcher's lines, in ms from the click
    awk -v t0="$start" '{ printf "%7.0f ", $1 * 1000 - t0; $1 = ""; print }' "$log"
  fi
  kill "$launcher_pid" 2>/dev/null || true
  wait "$launcher_pid" 2>/dev/null || true
  # The stand-in game (named SkyrimSE.exe) and MO2's stand-in, before the next run's launch check.
  end_started_by_launcher

  # The floors, on the same machine and the same (warm) page cache.
  floor="$work/floor"
  rm -rf "$floor"
  sync
  mkdir -p "$floor/dl" "$floor/x" "$floor/masters"
  timed cp -r "$game" "$floor/copy"
  copy_ms=$ms
  curl_ms=0
  for name in "${fetched[@]}"; do
    timed curl -sf -o "$floor/dl/$name" "$api_url/files/archives/$name"
    curl_ms=$((curl_ms + ms))
  done
  sevenzip_ms=0
  for name in "${unpacked[@]}"; do
    timed 7zz x -y "-o$floor/x/${name%.7z}" "$work/world/archives/$name"
    sevenzip_ms=$((sevenzip_ms + ms))
  done
  xdelta_ms=0
  for patch in "$work/world/cleaned-masters/"*_Steam.vcdiff; do
    master=$(basename "${patch%_Steam.vcdiff}").esm
    timed xdelta3 -d -f -s "$game/Data/$master" "$patch" "$floor/masters/$master"
    xdelta_ms=$((xdelta_ms + ms))
  done
  sum=$((copy_ms + curl_ms + sevenzip_ms + xdelta_ms))
  echo "run $run: click to started game ${click} ms; floors: cp -r ${copy_ms} + curl ${curl_ms} +" \
    "7zz x ${sevenzip_ms} + xdelta3 -d ${xdelta_ms} = ${sum} ms; ratio $(awk -v c="$click" -v s="$sum" 'BEGIN { printf "%.2f", c / s }')"
  clicks+=("$click")
  sums+=("$sum")
  rm -rf "$floor"
done

median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
click_median=$(median "${clicks[@]}")
sum_median=$(median "${sums[@]}")
echo "median: click ${click_median} ms, floors ${sum_median} ms, ratio" \
  "$(awk -v c="$click_median" -v s="$sum_median" 'BEGIN { printf "%.2f", c / s }')"
