#!/usr/bin/env bash
# Builds the optimised application and runs the interface benchmark in its real window under
# a virtual display (manual; not part of the test run): opening a long thread, scrolling it
# revealed whole and typing in the composer, each beside its floor in the same web view; then
# a Claude answer of 20,000 text deltas streamed by the fake Claude Zedi into a new chat, beside
# the same events appended to a plain element; then the Git tab's refresh from focus on a
# 4,000-file repository with 300 changes, beside the same two commands called with nothing drawn.
# Usage: bench/interface/run.sh [MESSAGES] [GIT_ROUNDS]   (default 10,000 messages, 20 rounds)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
build="${BENCH_BUILD:-$root/build/bench}"
if [ -z "${BENCH_BUILD:-}" ]; then
  cmake --preset bench >/dev/null
fi
cmake --build "$build" -j "${JOBS:-3}" --target tavrin-zedi fake_claude
display() {
  if [ -n "${DISPLAY:-}" ]; then
    "$@"
  else
    xvfb-run -a -s "-screen 0 1600x1000x24" "$@"
  fi
}
display node "$root/bench/interface/timeline_bench.mjs" "$build/src/tavrin-zedi" "$build/interface-dist" "${1:-10000}"
display node "$root/bench/interface/claude_stream_bench.mjs" "$build/src/tavrin-zedi" "$build/interface-dist" \
  "$build/tests/fakes/fake_claude" "$root/tests/fakes/fake_runtime"
display node "$root/bench/interface/git_tab_bench.mjs" "$build/src/tavrin-zedi" "$build/interface-dist" "${2:-20}"
display node "$root/bench/interface/codex_runtime_bench.mjs" "$build/src/tavrin-zedi" "$build/interface-dist" "$root/tests/peers/node_modules/.bin/codex" "$root/tests/peers/stand_ins/lmstudio_stand_in.mjs" "${3:-5}"
