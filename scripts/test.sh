#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test: the unit
# tests normally and under AddressSanitizer + UndefinedBehaviorSanitizer, a short fuzzing
# run, and the interface's tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

# Let the compiler cache serve other clones of the repository on this machine too.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# The build uses precompiled headers, which ccache only caches with these relaxations.
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"

jobs="$(nproc)"
status=0

run_ctest() {
  local preset="$1"
  echo "== ctest ($preset)"
  if [ -z "${DISPLAY:-}" ]; then
    xvfb-run -a -s "-screen 0 1920x1080x24" ctest --preset "$preset" || status=1
  else
    ctest --preset "$preset" || status=1
  fi
}

echo "== build (warnings as errors, no optimisation)"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
run_ctest ci

echo "== build (sanitizers)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" run_ctest asan

echo "== fuzzing (short run)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
bash "$root/fuzz/run.sh" "$root/build/fuzz" 30 || status=1

if [ -f "$root/interface/package.json" ]; then
  echo "== interface tests"
  (cd "$root/interface" && npm test) || status=1
fi

exit "$status"
