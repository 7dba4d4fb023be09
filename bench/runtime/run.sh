#!/usr/bin/env bash
# Builds the ci preset (which includes the benchmarks) and runs the runtime line benchmark.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "${JOBS:-4}" --target runtime_lines_bench
"$root/build/ci/bench/runtime/runtime_lines_bench" "${1:-1000000}"
