#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test: the unit
# tests built by g++ (with the end-to-end tests of the real window) and again built by
# clang under AddressSanitizer + UndefinedBehaviorSanitizer, a short fuzzing run, the
# layer check and the interface's tests. Prints each stage's wall time at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

stages=()
stage_started=0
stage_name=""
begin_stage() {
  stage_name="$1"
  stage_started="$(date +%s)"
  echo "== $stage_name"
}
end_stage() {
  stages+=("$(printf '%-44s %5ss' "$stage_name" "$(($(date +%s) - stage_started))")")
}
failures=()
print_times() {
  echo "== wall time by stage"
  local line
  for line in "${stages[@]}"; do echo "   $line"; done
  # Repeated at the very end, where a log cut to its last lines still shows what failed.
  if [ "${#failures[@]}" -gt 0 ]; then
    echo "== failed"
    for line in "${failures[@]}"; do echo "   $line"; done
  fi
}
trap print_times EXIT

begin_stage "set-up (packages)"
bash scripts/setup.sh
end_stage

# Let the compiler cache serve other clones of the repository on this machine too.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# The build uses precompiled headers, which ccache only caches with these relaxations.
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
jobs="$(nproc)"
export CTEST_PARALLEL_LEVEL="$jobs"
status=0

run_ctest() {
  local preset="$1" failed_log="$root/build/$1/Testing/Temporary/LastTestsFailed.log" ok=1 line
  shift
  rm -f "$failed_log"
  if [ -z "${DISPLAY:-}" ]; then
    xvfb-run -a -s "-screen 0 1920x1080x24" ctest --preset "$preset" "$@" || ok=0
  else
    ctest --preset "$preset" "$@" || ok=0
  fi
  if [ "$ok" = 0 ]; then
    status=1
    if [ -s "$failed_log" ]; then
      while IFS= read -r line; do failures+=("$preset: test ${line#*:}"); done < "$failed_log"
    else
      failures+=("$preset: ctest failed")
    fi
  fi
}

begin_stage "layer check"
bash scripts/check-layers.sh || { status=1; failures+=("layer check"); }
end_stage

begin_stage "build (g++, warnings as errors)"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
end_stage

begin_stage "tests (g++, with end-to-end)"
run_ctest ci
end_stage

# The sanitizer and fuzzing builds need several GiB more; on a machine short of disk the g++
# build, whose tests have run, makes room for them.
free_disk_for_next_build() {
  local free_kib
  free_kib="$(df -Pk "$root/build" | awk 'NR == 2 { print $4 }')"
  if [ "${free_kib:-0}" -lt $((20 * 1024 * 1024)) ] && [ -d "$root/build/ci" ]; then
    echo "== less than 20 GiB free: removing build/ci (its tests have run)"
    rm -rf "$root/build/ci"
  fi
}
free_disk_for_next_build

begin_stage "build (clang 16, sanitizers)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
end_stage

begin_stage "tests (clang 16, sanitizers)"
# Named by its full path: tests change PATH for the programs they start, and a report must
# still name its frames.
symbolizer="$(command -v llvm-symbolizer || true)"
if [ -n "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH="$symbolizer"; fi
# Plain question-and-answer exchanges with the real agents are left to the g++ run: their time is
# the agent's own, and the code of ours they go through runs here under the fake agents.
peer_round_trips='ClaudeInitializeExchange\.the_real_claude_confirms_api_key_billing$'
peer_round_trips+='|ClaudeAccountCheckTest\.the_real_claude_signed_out_and_signed_in$'
peer_round_trips+='|ClaudeLaunchEnvironmentTest\.the_real_claude_ignores_provider_switches_and_tokens_of_the_user$'
peer_round_trips+='|ReadCursorStatus\.the_real_agents_stand_in_reads_as_signed_in$'
peer_round_trips+='|CursorRealPeerTest\.an_unknown_cursor_method_fails_with_the_agents_own_text/'
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" run_ctest asan -E "$peer_round_trips"
end_stage

free_disk_for_next_build

begin_stage "fuzzing (build and short run)"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
bash "$root/fuzz/run.sh" "$root/build/fuzz" 30 || { status=1; failures+=("fuzzing"); }
end_stage

if [ -f "$root/interface/package.json" ]; then
  begin_stage "interface tests"
  (cd "$root/interface" && npm test) || { status=1; failures+=("interface tests"); }
  end_stage
fi

exit "$status"
