#!/usr/bin/env bash
# Builds the interface into the given folder and writes the embedded C++ table; installs
# the npm packages from the lock file first when they are missing or out of date.
# Every build tree of the checkout shares one build of the same sources: the output and its
# table are kept under build/interface-cache/, named by the digest of everything the build
# reads, and copied from there when another tree asks for the same interface.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$1"
generated="$2"
cd "$here"
stamp="node_modules/.tavrin-lock-stamp"
lock_hash="$(sha256sum package-lock.json | cut -d' ' -f1)"

cache_root="$here/../build/interface-cache"
mkdir -p "$cache_root"
inputs_digest="$(
  {
    printf 'catalogue:%s\n' "${TAVRIN_PRICING_CATALOGUE_BASE:-}"
    find src public -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
    sha256sum index.html package.json package-lock.json tsconfig.json vite.config.ts \
      scripts/embed.mjs scripts/build-embedded.sh
  } | sha256sum | cut -d' ' -f1
)"
entry="$cache_root/$inputs_digest"

# One build at a time per checkout: a second tree asking for the same interface waits for it.
exec 9>"$cache_root/.lock"
flock 9
if [ ! -f "$entry/complete" ]; then
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_hash" ]; then
    npm ci --no-audit --no-fund --loglevel=error
    echo "$lock_hash" > "$stamp"
  fi
  rm -rf "$entry.partial"
  mkdir -p "$entry.partial"
  TAVRIN_INTERFACE_OUT="$entry.partial/dist" npm run --silent build -- --logLevel warn
  node scripts/embed.mjs "$entry.partial/dist" "$entry.partial/embedded.cpp"
  touch "$entry.partial/complete"
  rm -rf "$entry"
  mv "$entry.partial" "$entry"
  # Only the newest few builds are kept.
  find "$cache_root" -mindepth 1 -maxdepth 1 -type d -printf '%T@ %p\n' | sort -rn | tail -n +5 \
    | cut -d' ' -f2- | xargs -r rm -rf
fi
touch "$entry"
rm -rf "$out"
mkdir -p "$(dirname "$out")"
cp -R "$entry/dist" "$out"
# Rewritten only when it changed, so an unchanged interface costs no recompile.
if ! cmp -s "$entry/embedded.cpp" "$generated"; then
  cp "$entry/embedded.cpp" "$generated.tmp"
  mv "$generated.tmp" "$generated"
fi
