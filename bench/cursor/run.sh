#!/usr/bin/env bash
# Builds and runs the Cursor agent benchmark (manual; not part of the test run).
# Usage: bench/cursor/run.sh [UPDATES] [TURNS] [REAL_TURNS]
#   (default 1,000,000 session updates, 200 turns, 10 turns with the real agent of tests/peers)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "${JOBS:-3}" --target cursor_reader_bench cursor_turn_bench cursor_real_turn_bench
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
"$root/build/bench/bench/cursor/cursor_reader_bench" "$scratch" "${1:-1000000}"
echo "load: $(uptime)"
"$root/build/bench/bench/cursor/cursor_turn_bench" "$scratch" "${2:-200}"
"$root/build/bench/bench/cursor/cursor_real_turn_bench" "$scratch" "${3:-10}"
