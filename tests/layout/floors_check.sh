#!/usr/bin/env bash
# The layers of src/, checked rather than only drawn:
#  - a domain module (anything outside app/, shell/ and the *_commands modules) never includes the
#    App context or the dispatcher: App& stops at the command edge;
#  - no two folders include each other.
# The modules that still take the whole App are listed in app_edge_pending.txt; the list may only
# shrink (a module that no longer needs its entry must leave the list too).
#   floors_check.sh <src folder>
set -euo pipefail
src=${1:?usage: floors_check.sh <src folder>}
here=$(cd "$(dirname "$0")" && pwd)
pending="$here/app_edge_pending.txt"
status=0

cd "$src"
offenders=$(grep -lE '^#include "app/(app|dispatcher)\.hpp"' -- */*.cpp */*.hpp |
  grep -vE '^(app|shell)/|_commands\.(c|h)pp$' | sort || true)
allowed=$(grep -vE '^\s*(#|$)' "$pending" | sort)
new=$(comm -23 <(printf '%s\n' "$offenders" | sed '/^$/d') <(printf '%s\n' "$allowed"))
gone=$(comm -13 <(printf '%s\n' "$offenders" | sed '/^$/d') <(printf '%s\n' "$allowed"))
if [[ -n "$new" ]]; then
  echo "domain modules that include app/app.hpp or app/dispatcher.hpp (take plain inputs instead):"
  printf '  %s\n' $new
  status=1
fi
if [[ -n "$gone" ]]; then
  echo "no longer include the App context or the dispatcher: take them off $(basename "$pending"):"
  printf '  %s\n' $gone
  status=1
fi

# folder → folders it includes from
declare -A uses
for file in */*.cpp */*.hpp */*/*.cpp */*/*.hpp; do
  [[ -f "$file" ]] || continue
  folder=${file%%/*}
  while read -r used; do
    [[ "$used" != "$folder" ]] && uses["$folder $used"]=1
  done < <(sed -nE 's|^#include "([a-z0-9_]+)/.*|\1|p' "$file" | sort -u)
done
for pair in "${!uses[@]}"; do
  read -r a b <<<"$pair"
  if [[ -n "${uses["$b $a"]:-}" && "$a" < "$b" ]]; then
    echo "folders include each other: $a and $b"
    status=1
  fi
done
exit $status
