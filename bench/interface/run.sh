#!/usr/bin/env bash
# Builds the optimised application and runs the interface benchmark in its real window under
# a virtual display (manual; not part of the test run): opening a long thread, scrolling it
# revealed whole and typing in the composer, each beside its floor in the same web view; then
# Claude answers streamed by the fake Claude Zedi into new chats at a model's pace (50 and 250
# deltas a second) and as a flood of 20,000 deltas, watched in the run's dialog, beside the same
# events shown by a plain page that appends what arrived once per frame, and the paced answers and
# keys in the composer with the page measuring itself (overlay shown) beside it measuring nothing; then a Cursor answer of
# 20,000 chunks with thoughts and 200 tool calls streamed flat out by the fake Cursor agent, beside
# the same events appended to a plain element once per frame; then the Git tab's refresh
# from focus on a 4,000-file repository with 300 changes, beside the same two commands called with
# nothing drawn; then LM Studio threads run by Codex: the fake codex's burst of 20,000 deltas over
# 200 items and the real codex relaying 20,000 stand-in words, each beside the same events appended
# to a plain element once per frame, and a 200-turn thread opened beside a bare script making the
# same two calls and painting their text; then Claude turns bracketed by run checkpoints on a
# 20,000-file repository, beside the same start in a folder without checkpoints, the checkpoint
# commands alone and plain Git taking the snapshot; then the queue's drain on an LM Studio thread
# run by the real codex, from a turn's end to the queued turn's start, beside a bare listener
# starting the same turn, and timed prompts released with the window shown and hidden, beside a
# bare timer starting the same turn at the same time; then `seq 1 300000` in the Terminal tab run
# by the real codex, Enter to the painted last line, beside a bare client of its own app server
# decoding the same run's deltas; then the usage ledger taking a delta a frame, its write, the
# OpenAI pricing page's parse, Local usage opened on a full history, its repricing and its flush,
# each beside its floor; then a workflow of 50 command steps `true` run from Settings ›
# Workflows by the real codex, beside the same 50 "command/exec" calls made back to back in the page;
# then the command palette with 24 projects, 2,000 threads and 50 workflows, Ctrl+K and each
# keystroke to the results painted, beside a plain list in the same page filtering the same
# entries by the same rule.
# Usage: bench/interface/run.sh [MESSAGES] [GIT_ROUNDS] [RUNTIME_ROUNDS] [CHECKPOINT_ROUNDS] [DRAIN_ROUNDS] [RELEASE_ROUNDS] [TERMINAL_ROUNDS] [USAGE_ROUNDS] [WORKFLOW_ROUNDS] [PALETTE_ROUNDS]
#   (default 10,000 messages, 20, 5, 10, 20, 20, 3, 5, 5 and 30 rounds)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
build="${BENCH_BUILD:-$root/build/bench}"
if [ -z "${BENCH_BUILD:-}" ]; then
  cmake --preset bench >/dev/null
fi
cmake --build "$build" -j "${JOBS:-3}" --target tavrin-zedi fake_claude fake_codex fake_cursor_agent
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
display node "$root/bench/interface/cursor_stream_bench.mjs" "$build/src/tavrin-zedi" "$build/interface-dist" "$build/tests/fakes/fake_cursor_agent"
display node "$root/bench/interface/git_tab_bench.mjs" "$build/src/tavrin-zedi" "$build/interface-dist" "${2:-20}"
display node "$root/bench/interface/codex_stream_bench.mjs" "$build/src/tavrin-zedi" "$build/interface-dist" \
  "$build/tests/fakes/fake_codex" "$root/tests/peers/node_modules/.bin/codex" "$root/tests/peers/stand_ins/lmstudio_stand_in.mjs"
display node "$root/bench/interface/codex_runtime_bench.mjs" "$build/src/tavrin-zedi" "$build/interface-dist" "$root/tests/peers/node_modules/.bin/codex" "$root/tests/peers/stand_ins/lmstudio_stand_in.mjs" "${3:-5}"
display node "$root/bench/interface/checkpoint_turn_bench.mjs" "$build/src/tavrin-zedi" "$build/interface-dist" \
  "$build/tests/fakes/fake_claude" "$root/tests/fakes/fake_runtime" "${4:-10}"
display node "$root/bench/interface/queue_drain_bench.mjs" "$build/src/tavrin-zedi" "$build/interface-dist" \
  "$root/tests/peers/node_modules/.bin/codex" "$root/tests/peers/stand_ins/lmstudio_stand_in.mjs" "${5:-20}"
display node "$root/bench/interface/queue_release_bench.mjs" "$build/src/tavrin-zedi" "$build/interface-dist" \
  "$root/tests/peers/node_modules/.bin/codex" "$root/tests/peers/stand_ins/lmstudio_stand_in.mjs" "${6:-20}"
display node "$root/bench/interface/terminal_bench.mjs" "$build/src/tavrin-zedi" "$build/interface-dist" \
  "$root/tests/peers/node_modules/.bin/codex" 300000 "${7:-3}"
display node "$root/bench/interface/usage_bench.mjs" "$build/src/tavrin-zedi" "$build/interface-dist" "${8:-5}"
display node "$root/bench/interface/workflow_bench.mjs" "$build/src/tavrin-zedi" "$build/interface-dist" \
  "$root/tests/peers/node_modules/.bin/codex" "${9:-5}"
display node "$root/bench/interface/palette_bench.mjs" "$build/src/tavrin-zedi" "$build/interface-dist" "${10:-30}"
