#!/usr/bin/env bash
# Builds the optimised benchmarks and runs them: bash bench/agents/run.sh [calls] [starts] [spawns]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench --target bridge_bench spawn_bench -j "$(nproc)"
"$root/build/bench/bench/agents/bridge_bench" "${1:-2000}" "${2:-40}"
"$root/build/bench/bench/agents/spawn_bench" "${3:-4000}"
# The crew's window measures (a spawn to the child's turn start, collect_agent of a finished
# child) with the real Claude Zedi from tests/peers behind the Messages stand-in:
# BENCH_WINDOW=1 bash bench/agents/run.sh [calls] [starts] [spawns] [rounds]
if [ "${BENCH_WINDOW:-0}" = "1" ]; then
  cmake --build --preset bench --target tavrin-zedi -j "${JOBS:-3}"
  xvfb-run -a -s "-screen 0 1600x1000x24" node "$root/bench/agents/spawn_window_bench.mjs" "$root/build/bench/src/tavrin-zedi" \
    "$root/tests/peers/node_modules/.bin/claude" "$root/tests/peers/stand_ins/messages_stand_in.mjs" "${4:-5}"
fi
