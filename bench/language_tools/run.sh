#!/usr/bin/env bash
# Builds the optimised benchmark and runs it: bash bench/language_tools/run.sh [rounds]
# Needs clangd, Node.js with npm and the npm registry (the Dockerfile server is installed).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench --target language_tools_bench -j 3
folder="$(mktemp -d)"
trap 'rm -rf "$folder"' EXIT
echo "load: $(cat /proc/loadavg)"
"$root/build/bench/bench/language_tools/language_tools_bench" "$folder" "${1:-5}"
