#!/usr/bin/env bash
# Builds the optimised benchmarks and runs them: bash bench/agents/run.sh [calls] [starts] [spawns]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench --target bridge_bench spawn_bench -j "$(nproc)"
"$root/build/bench/bench/agents/bridge_bench" "${1:-2000}" "${2:-40}"
"$root/build/bench/bench/agents/spawn_bench" "${3:-4000}"
