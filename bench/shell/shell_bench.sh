#!/usr/bin/env bash
# Builds the ci preset (the optimised build with the benchmarks) and runs the shell benchmark, under
# a virtual display when there is none.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench --target tavrin-zedi bench_minimal_webkit
run=(node "$root/bench/shell/shell_bench.mjs" "$root/build/bench/src/tavrin-zedi" "$root/build/bench/bench/shell/bench_minimal_webkit")
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "${run[@]}"
fi
exec "${run[@]}"
