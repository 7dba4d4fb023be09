#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12, idempotently: apt-get runs only
# when a package is missing, npm only when the interface's lock file changed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

mapfile -t wanted < <(grep -v '^\s*#' "$root/scripts/packages.txt" | grep -v '^\s*$')
missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm ships with Debian's nodejs only as a separate package; install it when absent.
if ! command -v npm >/dev/null 2>&1; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y -q --no-install-recommends npm
fi

# The interface's packages, from the committed lock file.
if [ -f "$root/interface/package-lock.json" ]; then
  stamp="$root/interface/node_modules/.tavrin-lock-stamp"
  lock_hash="$(sha256sum "$root/interface/package-lock.json" | cut -d' ' -f1)"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_hash" ]; then
    echo "setup: installing the interface's npm packages"
    (cd "$root/interface" && npm ci --no-audit --no-fund)
    echo "$lock_hash" > "$stamp"
  fi
fi

# Real language servers that the language-tool tests verify, installed from the application's
# own pinned recipes as its installer installs them (install scripts never run).
for id in typescript python web yaml bash docker; do
  recipe="$root/src/language_tools/recipes/$id"
  target="$root/tests/language_servers/$id"
  stamp="$target/.tavrin-lock-stamp"
  lock_hash="$(cat "$recipe/package.json" "$recipe/package-lock.json" | sha256sum | cut -d' ' -f1)"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_hash" ]; then
    echo "setup: installing the test language server $id"
    rm -rf "$target"
    mkdir -p "$target"
    cp "$recipe/package.json" "$recipe/package-lock.json" "$target/"
    (cd "$target" && npm ci --ignore-scripts --no-audit --no-fund --omit=dev --include=optional \
      --install-strategy=hoisted --registry=https://registry.npmjs.org >/dev/null)
    echo "$lock_hash" > "$stamp"
  fi
done

# The real agent executables that tests drive as peers, from their committed lock file.
if [ -f "$root/tests/peers/package-lock.json" ]; then
  stamp="$root/tests/peers/node_modules/.tavrin-lock-stamp"
  lock_hash="$(sha256sum "$root/tests/peers/package-lock.json" | cut -d' ' -f1)"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$lock_hash" ]; then
    echo "setup: installing the test peers (claude, codex)"
    (cd "$root/tests/peers" && npm ci --no-audit --no-fund)
    echo "$lock_hash" > "$stamp"
  fi
fi
