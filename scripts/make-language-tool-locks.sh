#!/usr/bin/env bash
# Writes package-lock.json beside each managed language tool's package.json under
# src/language_tools/recipes/. npm runs with empty user and global configuration, so a
# user's npmrc (omit-lockfile-registry-resolved, another registry) cannot change the locks;
# no install script runs and nothing is installed.
# Usage: scripts/make-language-tool-locks.sh [tool id...]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
recipes="$here/src/language_tools/recipes"
registry="https://registry.npmjs.org"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
: >"$work/empty-user-npmrc"; : >"$work/empty-global-npmrc"
ids=("$@")
if [ ${#ids[@]} -eq 0 ]; then
  ids=(typescript python php web yaml bash docker svelte astro solidity vue)
fi
for id in "${ids[@]}"; do
  mkdir -p "$work/$id"
  cp "$recipes/$id/package.json" "$work/$id/package.json"
  npm install --package-lock-only --ignore-scripts --no-audit --no-fund --update-notifier=false --install-strategy=hoisted \
    --registry="$registry" --userconfig "$work/empty-user-npmrc" --globalconfig "$work/empty-global-npmrc" \
    --cache "$work/cache" --prefix "$work/$id" >/dev/null
  cp "$work/$id/package-lock.json" "$recipes/$id/package-lock.json"
  echo "$id: $(node -e 'const l=require(process.argv[1]);console.log(Object.keys(l.packages).length-1)' "$recipes/$id/package-lock.json") packages"
done
