#!/usr/bin/env bash
# Builds the optimised application and runs the interface benchmark in its real window under
# a virtual display (manual; not part of the test run): opening a long thread, scrolling it
# revealed whole and typing in the composer, each beside its floor in the same web view.
# Usage: bench/interface/run.sh [MESSAGES]   (default 10,000 messages)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
build="${BENCH_BUILD:-$root/build/bench}"
if [ -z "${BENCH_BUILD:-}" ]; then
  cmake --preset bench >/dev/null
fi
cmake --build "$build" -j "${JOBS:-3}" --target tavrin-zedi
run=(node "$root/bench/interface/timeline_bench.mjs" "$build/src/tavrin-zedi" "$build/interface-dist" "${1:-10000}")
if [ -n "${DISPLAY:-}" ]; then
  "${run[@]}"
else
  xvfb-run -a -s "-screen 0 1600x1000x24" "${run[@]}"
fi
