#!/usr/bin/env bash
# Builds the optimised benchmark and runs it: bash bench/agents/run.sh [calls] [starts]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench --target bridge_bench -j "$(nproc)"
"$root/build/bench/bench/agents/bridge_bench" "${1:-2000}" "${2:-40}"
