#!/usr/bin/env bash
# Builds the optimised benchmark and runs it: bash bench/skills/run.sh [rounds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench --target skills_bench -j "${JOBS:-3}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
"$root/build/bench/bench/skills/skills_bench" "$scratch" "${1:-20}"
