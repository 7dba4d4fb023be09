#!/usr/bin/env bash
# Refuses an include that reaches up a floor. Every file under src/ sits on the floor of
# its first folder; an `#include "..."` may name its own floor or a lower one:
#   base → platform → ipc → release_qa → config → persistence → subsystems → diagnostics → app
# (the subsystems share one floor). Prints each offending line and exits 1.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
src="${1:-$root/src}"

floor_of() {
  case "$1" in
    base) echo 0 ;;
    platform) echo 1 ;;
    ipc) echo 2 ;;
    release_qa) echo 3 ;;
    config) echo 4 ;;
    persistence) echo 5 ;;
    runtimes|provider_auth|git|agents|run_discovery|skills|skill_dependencies|official_skills|instructions|language_tools|transcription|desktop) echo 6 ;;
    diagnostics) echo 7 ;;
    app) echo 8 ;;
    *) echo "" ;;
  esac
}

status=0
while IFS= read -r -d '' file; do
  relative="${file#"$src"/}"
  own="$(floor_of "${relative%%/*}")"
  if [ -z "$own" ]; then
    echo "$relative: the folder ${relative%%/*} is on no floor (add it to scripts/check-layers.sh)"
    status=1
    continue
  fi
  while IFS=: read -r line included; do
    target="$(floor_of "${included%%/*}")"
    if [ -z "$target" ]; then
      # Not a project header (a generated or third-party one): no floor to compare.
      [ -e "$src/$included" ] || continue
      echo "$relative:$line: includes \"$included\", which is on no floor"
      status=1
    elif [ "$target" -gt "$own" ]; then
      echo "$relative:$line: includes \"$included\" from a higher floor"
      status=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" \
             | sed -E 's/^([0-9]+):[^"]*"([^"]+)".*/\1:\2/')
done < <(find "$src" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0)

if [ "$status" -eq 0 ]; then
  echo "layers: every include stays on its floor or goes down"
fi
exit "$status"
