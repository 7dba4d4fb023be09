#!/usr/bin/env bash
# Builds the interface into the given folder and writes the embedded C++ table; installs
# the npm packages from the lock file first when they are missing or out of date.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$1"
generated="$2"
cd "$here"
stamp="node_modules/.tavrin-lock-stamp"
lock_hash="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_hash" ]; then
  npm ci --no-audit --no-fund --loglevel=error
  echo "$lock_hash" > "$stamp"
fi
TAVRIN_INTERFACE_OUT="$out" npm run --silent build -- --logLevel warn
node scripts/embed.mjs "$out" "$generated.tmp"
# Rewritten only when it changed, so an unchanged interface costs no recompile.
if cmp -s "$generated.tmp" "$generated"; then
  rm -f "$generated.tmp"
else
  mv "$generated.tmp" "$generated"
fi
