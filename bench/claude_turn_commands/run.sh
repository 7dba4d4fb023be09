#!/usr/bin/env bash
# Builds and runs the benchmarks of the page's commands on a running Claude turn (manual;
# not part of the test run): claude_turn_kill of a fake that ignores the end of its input
# and has a grandchild, beside SIGKILL of its process group and a direct reap; and
# claude_turn_steer to the fake's echo reaching the event sink, beside bare pipes.
# Usage: bench/claude_turn_commands/run.sh [ROUNDS]   (default 200 steers, 50 kills)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
build="${BENCH_BUILD:-$root/build/bench}"
if [ -z "${BENCH_BUILD:-}" ]; then
  cmake --preset bench >/dev/null
fi
cmake --build "$build" -j "${JOBS:-3}" --target claude_turn_commands_bench
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
"$build/bench/claude_turn_commands/claude_turn_commands_bench" "$scratch" "${1:-200}"
