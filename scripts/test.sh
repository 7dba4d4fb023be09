#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test:
# - g++ builds the application, its bridge and the fakes (warnings as errors over all of
#   src/), and the end-to-end journeys of the real window and the real peers run on it;
# - clang builds everything again under AddressSanitizer + UndefinedBehaviorSanitizer, and
#   every unit test runs there, once;
# - a short fuzzing run, the layer check and the interface's tests.
# The journeys mostly wait on their windows, so they run beside the sanitizer build and its
# tests. Every size (build jobs, tests at once, windows at once) comes from the processors
# this run may use (nproc). Prints each stage's wall and processor time at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# Processor time of this shell's finished children, in seconds, into $cpu_seconds. `times`
# runs in this shell itself: a subshell would count only its own children.
cpu_record="$(mktemp "${TMPDIR:-/tmp}/tavrin-test-times.XXXXXX")"
children_cpu() {
  times >"$cpu_record"
  cpu_seconds="$(awk 'NR == 2 {
    total = 0
    for (i = 1; i <= 2; i++) { split($i, part, "m"); total += part[1] * 60 + part[2] }
    printf "%d\n", total
  }' "$cpu_record")"
}
stages=()
stage_started=0
stage_cpu=0
stage_name=""
begin_stage() {
  stage_name="$1"
  stage_started="$(date +%s)"
  children_cpu
  stage_cpu="$cpu_seconds"
  echo "== $stage_name ($(date +%T))"
}
stage_line() {
  printf '%-46s %5ss wall %6ss processor' "$1" "$2" "$3"
}
end_stage() {
  children_cpu
  stages+=("$(stage_line "$stage_name" "$(($(date +%s) - stage_started))" "$((cpu_seconds - stage_cpu))")")
}
failures=()
run_started="$(date +%s)"
print_times() {
  echo "== wall and processor time by stage ($(nproc) processors; load $(cut -d' ' -f1-3 /proc/loadavg))"
  local line
  for line in "${stages[@]}"; do echo "   $line"; done
  children_cpu
  echo "   $(stage_line "whole run" "$(($(date +%s) - run_started))" "$cpu_seconds")"
  rm -f "$cpu_record"
  # Repeated at the very end, where a log cut to its last lines still shows what failed.
  if [ "${#failures[@]}" -gt 0 ]; then
    echo "== failed"
    for line in "${failures[@]}"; do echo "   $line"; done
  fi
}
# A display of its own for the tests that open windows without starting one themselves: the
# server picks a free display number itself (-displayfd), so it never races the journeys' own.
display_server=""
start_display() {
  local number_file waited=0
  number_file="$(mktemp "${TMPDIR:-/tmp}/tavrin-display.XXXXXX")"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
  display_server=$!
  # Bounded: the server writes its number once it accepts clients.
  until grep -q '^[0-9]' "$number_file" 2>/dev/null; do
    if ! kill -0 "$display_server" 2>/dev/null || [ "$waited" -ge 600 ]; then
      echo "test: the virtual display did not start" >&2
      rm -f "$number_file"
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  export DISPLAY=":$(head -n1 "$number_file")"
  rm -f "$number_file"
}
stop_display() {
  if [ -n "$display_server" ]; then kill "$display_server" 2>/dev/null || true; wait "$display_server" 2>/dev/null || true; fi
  display_server=""
}

# A process and everything below it (the journeys left running when a stage before their end
# fails).
kill_tree() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
journeys_pid=""
on_exit() {
  stop_display
  if [ -n "$journeys_pid" ] && kill -0 "$journeys_pid" 2>/dev/null; then
    echo "== stopping the journeys"
    kill_tree "$journeys_pid"
  fi
  print_times
}
trap on_exit EXIT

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

# Runs a test preset; every failed ctest entry is listed, with each failed test that a
# shard of unit tests named ("failed test: <name>", tests/support/run_test_shard.sh).
run_ctest() {
  local preset="$1" testing="$root/build/$1/Testing/Temporary" ok=1 line
  shift
  rm -f "$testing/LastTestsFailed.log"
  ${launcher:-} ctest --preset "$preset" "$@" || ok=0
  if [ "$ok" = 0 ]; then
    status=1
    if [ -s "$testing/LastTestsFailed.log" ]; then
      while IFS= read -r line; do failures+=("$preset: ${line#*:}"); done < "$testing/LastTestsFailed.log"
      while IFS= read -r line; do failures+=("$preset:   $line"); done \
        < <(grep -ho '^failed test: .*' "$testing"/LastTest*.log 2>/dev/null | sort -u || true)
    else
      failures+=("$preset: ctest failed")
    fi
  fi
}

begin_stage "layer check"
bash scripts/check-layers.sh || { status=1; failures+=("layer check"); }
end_stage

begin_stage "build (g++: application, bridge, fakes)"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
end_stage

# The journeys, beside everything that follows; their output is shown when they end.
journeys_log="$root/build/ci/journeys.log"
journeys_status="$root/build/ci/journeys.status"
rm -f "$journeys_status"
(
  # Each journey starts a display of its own (TAVRIN_E2E_OWN_DISPLAY); this one serves any
  # program of theirs that opens a window before that.
  status=0
  failures=()
  # A record of its own: the stages beside it read the shared one at the same time.
  cpu_record="$(mktemp "${TMPDIR:-/tmp}/tavrin-test-times.XXXXXX")"
  trap 'stop_display; rm -f "$cpu_record"' EXIT
  if [ -z "${DISPLAY:-}" ]; then start_display; fi
  started="$(date +%s)"
  children_cpu
  cpu="$cpu_seconds"
  run_ctest ci >"$journeys_log" 2>&1 || true
  children_cpu
  {
    echo "$status"
    stage_line "journeys (g++, beside the stages below)" "$(($(date +%s) - started))" "$((cpu_seconds - cpu))"
    echo
    if [ "${#failures[@]}" -gt 0 ]; then printf '%s\n' "${failures[@]}"; fi
  } >"$journeys_status.partial"
  mv "$journeys_status.partial" "$journeys_status"
) &
journeys_pid=$!
echo "== journeys started beside the stages below ($(date +%T)); their output: $journeys_log"

# What runs beside the journeys yields the processors to them: a window that waits for its
# turn on a processor misses what a journey times (audio, frames), a build does not.
beside="nice -n 10"

begin_stage "build (clang 16, sanitizers)"
cmake --preset asan >/dev/null
$beside cmake --build --preset asan -j "$jobs"
end_stage

begin_stage "unit tests (clang 16, sanitizers)"
# Named by its full path: tests change PATH for the programs they start, and a report must
# still name its frames.
symbolizer="$(command -v llvm-symbolizer || true)"
if [ -n "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH="$symbolizer"; fi
if [ -z "${DISPLAY:-}" ]; then start_display; fi
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" launcher="$beside" run_ctest asan
stop_display
end_stage

begin_stage "fuzzing (build and short run)"
cmake --preset fuzz >/dev/null
$beside cmake --build --preset fuzz -j "$jobs"
$beside bash "$root/fuzz/run.sh" "$root/build/fuzz" 30 || { status=1; failures+=("fuzzing"); }
end_stage

if [ -f "$root/interface/package.json" ]; then
  begin_stage "interface tests"
  (cd "$root/interface" && $beside npm test) || { status=1; failures+=("interface tests"); }
  end_stage
fi

begin_stage "waiting for the journeys"
wait "$journeys_pid" || true
journeys_pid=""
end_stage
echo "== journeys"
cat "$journeys_log"
if [ -f "$journeys_status" ]; then
  mapfile -t journey_lines <"$journeys_status"
  [ "${journey_lines[0]}" = 0 ] || status=1
  stages+=("${journey_lines[1]}")
  for line in "${journey_lines[@]:2}"; do [ -n "$line" ] && failures+=("$line"); done
else
  status=1
  failures+=("journeys: ended without a result")
fi

exit "$status"
