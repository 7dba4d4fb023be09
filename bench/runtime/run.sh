#!/usr/bin/env bash
# Builds the ci preset (the optimised build with the benchmarks) and runs the runtime line benchmark.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "${JOBS:-4}" --target runtime_lines_bench
"$root/build/bench/bench/runtime/runtime_lines_bench" "${1:-1000000}"
