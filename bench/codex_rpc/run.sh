#!/usr/bin/env bash
# Builds and runs the Codex pass-through benchmark (manual; not part of the test run).
# 1. codex_rpc of "model/list" through every gate beside send_request alone (fake codex).
# 2. The checks of a "turn/start" with a workspaceWrite policy in a real repository, split into
#    canonicalisation, the shared Git folder read and the "account/read" round trip.
# 3. A "thread/list" result of 1,000 threads with 20 KiB previews: parse, clip and write beside
#    parse and write unclipped.
# Usage: bench/codex_rpc/run.sh [ROUND_TRIPS] (default 5000)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
build="${BUILD_DIR:-$root/build/bench}"
if [ -z "${BUILD_DIR:-}" ]; then
  cmake --preset bench >/dev/null
else
  cmake --preset bench -B "$build" >/dev/null
fi
cmake --build "$build" -j "${JOBS:-3}" --target codex_rpc_bench
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
"$build/bench/codex_rpc/codex_rpc_bench" "$scratch" "${1:-5000}"
