#!/usr/bin/env bash
# Builds and runs the Codex app server benchmark (manual; not part of the test run).
# 1. No-op round trips through send_request and the message loop (a read-only and a tracked
#    method), 1 and 64 in flight, beside the same lines echoed by cat over a bare pipe.
# 2. Delta delivery: DELTAS deltas flat out into the event hub beside the same bytes read from
#    a bare pipe; then paced streams for the write-to-event delay of first and batched deltas.
# 3. The pass-through: codex_rpc of "model/list" through every gate beside send_request alone;
#    the checks of a "turn/start" with a workspaceWrite policy in a real repository, split into
#    canonicalisation, the shared Git folder read and the "account/read" round trip; a
#    "thread/list" result of 1,000 threads with 20 KiB previews clipped beside written whole.
# Usage: bench/codex/run.sh [DELTAS] [ROUND_TRIPS] [RPC_ROUND_TRIPS]
#   (default 1,000,000, 100,000 and 5,000)
# BUILD_DIR picks another build folder configured like the bench preset.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
build="${BUILD_DIR:-$root/build/bench}"
if [ -z "${BUILD_DIR:-}" ]; then
  cmake --preset bench >/dev/null
else
  cmake --preset bench -B "$build" >/dev/null
fi
cmake --build "$build" -j "${JOBS:-3}" --target codex_app_server_bench codex_rpc_bench
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
"$build/bench/codex/codex_app_server_bench" "$scratch" "${1:-1000000}" "${2:-100000}"
mkdir -p "$scratch/rpc"
"$build/bench/codex_rpc/codex_rpc_bench" "$scratch/rpc" "${3:-5000}"
