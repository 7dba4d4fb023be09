#!/usr/bin/env bash
# Builds and runs the OpenRouter relay benchmark (manual; not part of the test run): a fake
# upstream on loopback TLS streams EVENTS server-sent events of about 300 bytes and a usage
# line flat out, then 1,000 at 500 a second; the same client reads them through the relay and
# directly (the floor): throughput from the first, each event's added latency from the
# second. Then 16 streams
# at once through the relay, and the cleaning of a 2 MiB tools document beside a bare parse
# and dump.
# Usage: bench/openrouter_relay/run.sh [EVENTS] [flood]   (default 10000; "flood": stop after the
# throughput comparison, for a profile of the relay under a flood)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench --target openrouter_relay_bench
"$root/build/bench/bench/openrouter_relay/openrouter_relay_bench" "${1:-10000}" ${2:+"$2"}
