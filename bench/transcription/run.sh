#!/usr/bin/env bash
# Builds and runs the voice-input upload benchmark (manual; not part of the test run).
# Usage: bench/transcription/run.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench --target transcribe_bench transcription_stand_in
"$root/build/bench/bench/transcription/transcribe_bench" "$root/build/bench/tests/fakes/transcription_stand_in"
