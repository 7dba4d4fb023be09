#!/usr/bin/env bash
# Builds the optimised application and runs the helper-model benchmark with the real Claude Zedi
# from tests/peers, then the project inspection of HTTP helper models on a 20,000-file
# repository and three discovery exchanges against a loopback server, each beside a plain loop
# (manual; not part of the test run): bash bench/helper_models/run.sh [rounds] [inspection rounds]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "${JOBS:-3}" --target tavrin-zedi discovery_inspection_bench
xvfb-run -a -s "-screen 0 1920x1080x24" node "$root/bench/helper_models/helper_bench.mjs" "$root/build/bench/src/tavrin-zedi" \
  "$root/tests/peers/node_modules/.bin/claude" "$root/tests/peers/stand_ins/messages_stand_in.mjs" "${1:-15}"
folder="$(mktemp -d)"
trap 'rm -rf "$folder"' EXIT
"$root/build/bench/bench/helper_models/discovery_inspection_bench" "$folder" "${2:-15}"
