#!/usr/bin/env bash
# Builds and runs the voice-input benchmarks (manual; not part of the test run): the upload of a
# 600-second recording beside curl, live appends beside a bare WebSocket client, and the page's
# downsampling and WAV writing beside a plain loop in the real window (under a virtual display
# when none is set).
# Usage: bench/transcription/run.sh [LIVE_SECONDS]   (default 60)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
build="$root/build/bench"
cmake --preset bench >/dev/null
cmake --build --preset bench -j "${JOBS:-3}" --target transcribe_bench live_append_bench transcription_stand_in tavrin-zedi
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/transcription/transcribe_bench" "$build/tests/fakes/transcription_stand_in"
"$build/bench/transcription/live_append_bench" "${1:-60}"
if [ -n "${DISPLAY:-}" ]; then
  node "$root/bench/transcription/downsampling_bench.mjs" "$build/src/tavrin-zedi" "$build/interface-dist"
else
  xvfb-run -a -s "-screen 0 1600x1000x24" node "$root/bench/transcription/downsampling_bench.mjs" "$build/src/tavrin-zedi" "$build/interface-dist"
fi
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
