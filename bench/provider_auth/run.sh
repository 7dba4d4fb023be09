#!/usr/bin/env bash
# Builds and runs the provider-account benchmarks (manual; not part of the test run): on a
# private keyring, 64 tasks reading a cold key against one bare libsecret lookup; then the
# warm Claude start path on 8 threads against a bare reader lock, and 50 concurrent Claude
# account checks on the fake claude against one direct spawn.
# Usage: bench/provider_auth/run.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench --target keyring_read_bench claude_start_bench
bash "$root/tests/support/run_with_keyring.sh" "$root/build/bench/bench/provider_auth/keyring_read_bench"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
"$root/build/bench/bench/provider_auth/claude_start_bench" "$root/tests/fakes/fake_runtime" "$scratch"
