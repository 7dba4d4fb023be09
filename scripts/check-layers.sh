#!/usr/bin/env bash
# Refuses an include that reaches up a floor. Every file under src/ sits on the floor of
# its first folder; an `#include "..."` may name its own floor or a lower one:
#   base → platform → ipc → release_qa → config → persistence → subsystems → diagnostics → app
# (the subsystems share one floor). Prints each offending line and exits 1.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
src="${1:-$root/src}"

# One pass over every source: the list of all files under src/ first (an include of a file
# there that is on no floor is refused; any other is a generated or third-party header),
# then the sources' include lines.
cd "$src"
find . -type f -printf '%P\n' | sort > "${TMPDIR:-/tmp}/tavrin-layers.$$"
trap 'rm -f "${TMPDIR:-/tmp}/tavrin-layers.$$"' EXIT
find . -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -printf '%P\0' | sort -z \
  | xargs -0 -r awk -v all="${TMPDIR:-/tmp}/tavrin-layers.$$" '
    function floor_of(folder) {
      if (folder == "base") return 0
      if (folder == "platform") return 1
      if (folder == "ipc") return 2
      if (folder == "release_qa") return 3
      if (folder == "config") return 4
      if (folder == "persistence") return 5
      if (folder ~ /^(runtimes|provider_auth|git|agents|run_discovery|skills|skill_dependencies|official_skills|instructions|language_tools|transcription|desktop)$/) return 6
      if (folder == "diagnostics") return 7
      if (folder == "app") return 8
      return -1
    }
    function first_folder(path) { sub(/\/.*/, "", path); return path }
    BEGIN {
      while ((getline line < all) > 0) exists[line] = 1
      status = 0
      # Checked here, not at the first line of each file, so that empty files are checked too.
      for (i = 1; i < ARGC; i++) {
        if (floor_of(first_folder(ARGV[i])) < 0) {
          print ARGV[i] ": the folder " first_folder(ARGV[i]) " is on no floor (add it to scripts/check-layers.sh)"
          status = 1
        }
      }
    }
    FNR == 1 {
      own = floor_of(first_folder(FILENAME))
      if (own < 0) nextfile
    }
    /^[[:space:]]*#[[:space:]]*include[[:space:]]*"/ {
      included = $0
      sub(/^[^"]*"/, "", included)
      sub(/".*/, "", included)
      target = floor_of(first_folder(included))
      if (target < 0) {
        if (included in exists) {
          print FILENAME ":" FNR ": includes \"" included "\", which is on no floor"
          status = 1
        }
      } else if (target > own) {
        print FILENAME ":" FNR ": includes \"" included "\" from a higher floor"
        status = 1
      }
    }
    END { exit status }
  ' && status=0 || status=1

if [ "$status" -eq 0 ]; then
  echo "layers: every include stays on its floor or goes down"
fi
exit "$status"
