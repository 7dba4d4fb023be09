#!/usr/bin/env bash
# Builds and runs the provider-account benchmarks (manual; not part of the test run) on a
# private keyring: 64 tasks reading a cold key against one bare libsecret lookup.
# Usage: bench/provider_auth/run.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench --target keyring_read_bench
bash "$root/tests/support/run_with_keyring.sh" "$root/build/bench/bench/provider_auth/keyring_read_bench"
