#!/usr/bin/env bash
# Builds and runs the Git runner benchmark (manual; not part of the test run): the bounded
# runner, its throughput and the workspace information next to bare posix_spawn runs.
# Usage: bench/git/run.sh [RUNS]   (default 1000 short runs)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench --target git_bench
folder="$(mktemp -d)"
trap 'rm -rf "$folder"' EXIT
"$root/build/bench/bench/git/git_bench" "$folder" "${1:-1000}"
