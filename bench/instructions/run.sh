#!/usr/bin/env bash
# Builds the optimised benchmark and runs it: bash bench/instructions/run.sh [rounds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench --target instructions_bench -j "${JOBS:-3}"
scratch="$(mktemp -d /var/tmp/instructions-bench-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
"$root/build/bench/bench/instructions/instructions_bench" "$scratch" "${1:-200}"
