#!/usr/bin/env bash
# Builds and runs the Claude turn benchmarks (manual; not part of the test run).
# Usage: bench/claude/run.sh [DELTAS]   (default 1,000,000 stream deltas)
# BENCH_ONLY_FLOOD=1 runs only the reader (for its floor) and the flood in the window.
# The flood runs with the run's dialog open and with it closed, each in its own window;
# BENCH_FLOOD_DIALOG=open or =closed runs one of them alone.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "${JOBS:-3}" --target claude_reader_bench
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# 1. Output reading: the fake claude's stream deltas through the turn reader into the
#    event hub, beside the line reader and batcher alone; a lone delta's delay.
"$root/build/bench/bench/claude/claude_reader_bench" "$scratch" "${1:-1000000}" | tee "$scratch/reader.txt"
# The floor of the flood below: the turn reader alone on the same numbered words, in lines a second.
floor_lines="$(awk '/^floor: turn reader alone/ { for (i = 1; i <= NF; i++) if ($(i + 1) == "k") { print $i * 1000; exit } }' "$scratch/reader.txt")"

if [ -z "${BENCH_ONLY_FLOOD:-}" ]; then

# 2. Turn start latency: claude_turn_start to its answer (account verified, gates warm)
#    beside spawning the fake and doing the initialize exchange and first write directly.
cmake --build --preset bench -j "${JOBS:-3}" --target claude_turn_start_bench
"$root/build/bench/bench/claude/claude_turn_start_bench" "$scratch"

# 3. Model catalogue: claude_models on the fake claude beside the same initialize and list
#    exchange done directly.
cmake --build --preset bench -j "${JOBS:-3}" --target claude_models_bench
"$root/build/bench/bench/claude_catalogue/claude_models_bench" "$scratch"

# 4. The page's commands on a running turn: claude_turn_kill of a fake that ignores the end
#    of its input and has a grandchild, beside SIGKILL of its process group and a direct reap;
#    claude_turn_steer to the fake's echo reaching the event sink, beside bare pipes.
cmake --build --preset bench -j "${JOBS:-3}" --target claude_turn_commands_bench
"$root/build/bench/bench/claude_turn_commands/claude_turn_commands_bench" "$scratch" 200
fi

# 5. A flood of text deltas without end through the reader, batcher and page of the optimised
#    application in its real window, 10 s, with the run's dialog open on the answer and with it
#    closed: peak memory of the application and the web process and the page's frame p95
#    beside the idle window, throughput beside the reader alone.
cmake --build --preset bench -j "${JOBS:-3}" --target tavrin-zedi fake_claude
flood() {
  if [ -n "${DISPLAY:-}" ]; then
    "$@"
  else
    xvfb-run -a -s "-screen 0 1600x1000x24" "$@"
  fi
}
flood node "$root/bench/claude/claude_flood_bench.mjs" "$root/build/bench/src/tavrin-zedi" \
  "$root/build/bench/tests/fakes/fake_claude" "$root/tests/fakes/fake_runtime" "$floor_lines"
