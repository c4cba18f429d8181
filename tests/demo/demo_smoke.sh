#!/usr/bin/env bash
# The demo comes up: the demo backend answers the launcher's headless status and news commands,
# the news images end up in the launcher's cache, and a Discord login through a browser (a stub
# xdg-open that fetches the page as a browser would) signs the player in; the logout signs out.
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

# The "browser": fetches the login page in the background, as a browser window would load it.
mkdir -p "$work/bin"
cat >"$work/bin/xdg-open" <<'SH'
#!/bin/sh
curl -s -o /dev/null "$1" &
SH
chmod +x "$work/bin/xdg-open"

read -r _ _ _ mo2_url _ mo2_sha256 < <(grep '^devserver mo2 archive ' "$work/out")

invoke() {
  env -i HOME="$work/home" APPDATA="$work/appdata" API_URL="$api_url" PATH="$work/bin:/usr/bin:/bin" \
    MORVIK_MO2_ARCHIVE_URL="$mo2_url" MORVIK_MO2_ARCHIVE_SHA256="$mo2_sha256" \
    "$launcher" --invoke "$@" 2>>"$work/launcher.log"
}

status=$(invoke api_status)
news=$(invoke api_news)
servers=$(invoke settings_load)
login=$(invoke discord_login)
signed_in=$(invoke settings_load)
logout=$(invoke discord_logout)
signed_out=$(invoke settings_load)
invoke settings_save "{\"data\":{\"baseDirPath\":\"$work/MorvikRP\"}}" >/dev/null
mo2=$(invoke install_mo2_only '{"opts":{}}')
mo2_status=$(invoke mo2_status)

python3 - "$status" "$news" "$servers" "$work/appdata/Morvik Launcher/news-cache" "$login" "$signed_in" "$logout" \
  "$signed_out" "$mo2" "$mo2_status" <<'PY'
import json, os, sys
assert json.loads(sys.argv[9].splitlines()[-1])["result"] == {"success": True}, sys.argv[9]
mo2_status = json.loads(sys.argv[10])["result"]
assert mo2_status["installed"] is True and mo2_status["version"] == "2.5.2", mo2_status
status = json.loads(sys.argv[1])["result"]
news = json.loads(sys.argv[2])["result"]
view = json.loads(sys.argv[3])["result"]
cache = sys.argv[4]
login = json.loads(sys.argv[5])["result"]
assert login["success"] is True and login["user"]["username"] == "Demo Gracz", login
assert json.loads(sys.argv[6])["result"]["discordUser"]["tag"] == "Demo Gracz", sys.argv[6]
assert json.loads(sys.argv[7])["result"] == {"success": True}, sys.argv[7]
assert json.loads(sys.argv[8])["result"]["discordUser"] is None, sys.argv[8]
assert status["ok"] is True and status["status"] == "online", status
assert news["ok"] is True and len(news["items"]) == 3, news
images = [item["image"] for item in news["items"] if "image" in item]
assert len(images) == 2 and all(i.startswith("asset://localhost/") for i in images), images
assert len(os.listdir(cache)) == 2, os.listdir(cache)
assert view["multiServer"] is True and view["activeServerId"] == "morvik-kveld", view
assert any(s.get("staffOnly") for s in view["servers"]), view
print("demo smoke: status, news with 2 cached images and 2 servers answered; Discord login and logout; MO2 installed")
PY
