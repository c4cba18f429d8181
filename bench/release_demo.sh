# Sourced by the window benchmarks: builds the release launcher and starts the demo backend and a
# virtual display for it. Leaves $launcher, $api_url, $work, $DISPLAY and the pids $server_pid and
# $xvfb_pid (the caller's EXIT trap ends them and removes $work).
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
launcher=$PWD/build/release/src/shell/morvik-launcher
devserver=$PWD/build/release/tools/devserver/devserver

work=$(mktemp -d)
# The launcher talks to the demo backend, as a player's launcher talks to the community's.
"$devserver" --port 0 >"$work/devserver.out" 2>/dev/null &
server_pid=$!
for _ in $(seq 100); do grep -q 'listening on' "$work/devserver.out" && break; sleep 0.05; done
api_url=$(sed -n 's/^devserver listening on //p' "$work/devserver.out")
Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"
