#!/usr/bin/env bash
# Builds the optimised benchmarks and runs them: bash bench/language_tools/run.sh [rounds]
# Needs clangd, Node.js with npm and the npm registry (the Dockerfile server is installed), and
# the TypeScript server of tests/language_servers (scripts/setup.sh).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench --target language_tools_bench language_queries_bench -j 3
folder="$(mktemp -d)"
trap 'rm -rf "$folder"' EXIT
echo "load: $(cat /proc/loadavg)"
mkdir -p "$folder/tools"
"$root/build/bench/bench/language_tools/language_tools_bench" "$folder/tools" "${1:-5}"
mkdir -p "$folder/queries"
"$root/build/bench/bench/language_tools/language_queries_bench" "$folder/queries" "$root/tests/language_servers/typescript" "${1:-5}"
echo "load: $(cat /proc/loadavg)"
