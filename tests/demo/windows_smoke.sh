#!/usr/bin/env bash
# The Windows launcher under Wine against the demo backend (the Linux devserver on loopback): the
# headless runner answers status and news through WinHTTP, caches the news images, keeps the
# settings (a folder with Polish letters included) in the Windows profile of the Wine prefix, and
# checks the demo game folder as the Linux build does.
#   windows_smoke.sh <morvik-launcher.exe> <devserver> <wine runner (build/windows/wine-run)>
set -euo pipefail
launcher=$1
devserver=$2
wine=$3
[[ -x "$devserver" ]] || { echo "no Linux devserver given: skipped"; exit 77; }
# The runner's own prefix (beside it in the build folder) unless one is given.
export WINEPREFIX="${WINEPREFIX:-$(dirname "$wine")/wine-prefix}"
work=$(mktemp -d)
server_pid=""
trap '[[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

"$devserver" --port 0 >"$work/out" 2>"$work/log" &
server_pid=$!
for _ in $(seq 200); do grep -q 'listening on' "$work/out" && break; sleep 0.05; done
api_url=$(sed -n 's/^devserver listening on //p' "$work/out")
[[ -n "$api_url" ]] || { echo "devserver did not start"; cat "$work/log"; exit 1; }
game=$(sed -n 's/^devserver world in .* (game: \(.*\))$/\1/p' "$work/out")

# The Wine runner takes the arguments as UTF-8, as a Windows shell would pass them in UTF-16.
invoke() { API_URL="$api_url" "$wine" "$launcher" --invoke "$@" 2>>"$work/launcher.log"; }

status=$(invoke api_status)
news=$(invoke api_news)
invoke settings_save '{"data":{"baseDirPath":"C:\\Gry\\Zażółć gęślą jaźń"}}' >/dev/null
settings=$(invoke settings_load)
checked=$(invoke game_check_path "{\"dir\":\"Z:${game//\//\\\\}\"}")
# The same game in a folder whose name is not ASCII: found and read just the same.
polish="$work/Gry/Skyrim – Zażółć"
mkdir -p "$polish" && cp -r "$game/." "$polish/"
checked_polish=$(invoke game_check_path "{\"dir\":\"Z:${polish//\//\\\\}\"}")
running=$(invoke game_is_running)

python3 - "$status" "$news" "$settings" "$checked" "$running" "$checked_polish" "$WINEPREFIX" <<'PY'
import json, os, sys, urllib.parse
status, news, settings, checked, running, checked_polish = (json.loads(a.splitlines()[-1])["result"] for a in sys.argv[1:7])
prefix = sys.argv[7]
assert status["ok"] is True and status["players"] == 37, status
items = news["items"]
assert items and items[0]["tag"].startswith("Aktualno"), items
cached = 0
for item in items:
    image = item.get("image", "")
    if image.startswith("asset://localhost/"):
        windows_path = urllib.parse.unquote(image[len("asset://localhost/"):])
        assert windows_path.lower().startswith("c:\\users\\"), windows_path
        unix = os.path.join(prefix, "drive_c", *windows_path[3:].split("\\"))
        assert os.path.exists(unix), "cached image missing: " + unix
        cached += 1
assert cached > 0, news
assert settings["baseDirPath"] == "C:\\Gry\\Zażółć gęślą jaźń", settings["baseDirPath"]
assert checked == {"warning": "Unknown versions of the game are not supported."}, checked
assert checked_polish == checked, checked_polish
assert running is False, running
print("windows smoke: status, news (%d images cached), settings and game check as on Linux" % cached)
PY
