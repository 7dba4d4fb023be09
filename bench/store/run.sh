#!/usr/bin/env bash
# Builds and runs the local state store benchmark (manual; not part of the test run).
# Usage: bench/store/run.sh [SCALE]   (1.0 = 1,000 threads, a 50 MB thread, ~200 MB of text)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench --target store_bench
folder="$(mktemp -d)"
trap 'rm -rf "$folder"' EXIT
"$root/build/bench/bench/store/store_bench" "$folder/store" "${1:-1.0}"
