#!/usr/bin/env bash
# The demo comes up: the demo backend answers the launcher's headless status and news commands,
# and the news images end up in the launcher's cache.
#   demo_smoke.sh <morvik-launcher> <devserver>
set -euo pipefail
launcher=$1
devserver=$2
work=$(mktemp -d)
server_pid=""
trap '[[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

"$devserver" --port 0 >"$work/out" 2>"$work/log" &
server_pid=$!
for _ in $(seq 100); do grep -q 'listening on' "$work/out" && break; sleep 0.05; done
api_url=$(sed -n 's/^devserver listening on //p' "$work/out")
[[ -n "$api_url" ]] || { echo "devserver did not start"; cat "$work/log"; exit 1; }

invoke() {
  env -i HOME="$work/home" APPDATA="$work/appdata" API_URL="$api_url" "$launcher" --invoke "$1" 2>>"$work/launcher.log"
}

status=$(invoke api_status)
news=$(invoke api_news)
servers=$(invoke settings_load)

python3 - "$status" "$news" "$servers" "$work/appdata/Morvik Launcher/news-cache" <<'PY'
import json, os, sys
status = json.loads(sys.argv[1])["result"]
news = json.loads(sys.argv[2])["result"]
view = json.loads(sys.argv[3])["result"]
cache = sys.argv[4]
assert status["ok"] is True and status["status"] == "online", status
assert news["ok"] is True and len(news["items"]) == 3, news
images = [item["image"] for item in news["items"] if "image" in item]
assert len(images) == 2 and all(i.startswith("asset://localhost/") for i in images), images
assert len(os.listdir(cache)) == 2, os.listdir(cache)
assert view["multiServer"] is True and view["activeServerId"] == "morvik-kveld", view
assert any(s.get("staffOnly") for s in view["servers"]), view
print("demo smoke: status, news with 2 cached images and 2 servers answered")
PY
