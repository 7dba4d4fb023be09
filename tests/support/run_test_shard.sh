#!/usr/bin/env bash
# Runs one share of a test executable's tests in a single process (Google Test's sharding:
# GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX come from the test's environment) and keeps the
# output short: a passing share prints its summary; a failing one prints each failed test's
# own output and its name on a line "failed test: <name>", and a test that never finished
# (a crash, a sanitizer report, the time limit) is named with everything it printed.
# Usage: run_test_shard.sh SECONDS EXECUTABLE [ARGUMENTS...]
set -uo pipefail
limit="$1"
shift
log="$(mktemp "${TMPDIR:-/tmp}/tavrin-shard.XXXXXX")"
trap 'rm -f "$log"' EXIT

timeout --kill-after=20 "$limit" "$@" >"$log" 2>&1 </dev/null
status=$?

# Google Test's own lines: "[ RUN      ] name", "[       OK ] name (n ms)",
# "[  FAILED  ] name (n ms)", "[  SKIPPED ] name (n ms)".
summary="$(awk -v status="$status" -v limit="$limit" '
  function flush_failed(name) {
    print "---- " name
    printf "%s", output
    print "failed test: " name
    failed++
  }
  /^\[ RUN      \] / {
    current = substr($0, 14)
    output = $0 "\n"
    next
  }
  current != "" { output = output $0 "\n" }
  /^\[       OK \] / || /^\[  SKIPPED \] / {
    if (current != "" && index($0, current) == 14) { current = ""; output = "" }
    next
  }
  /^\[  FAILED  \] / {
    if (current != "" && index($0, current) == 14) { flush_failed(current); current = ""; output = "" }
    next
  }
  /^\[  PASSED  \] / || /^\[==========\] .* ran\./ || /^\[  SKIPPED \] [0-9]+ test/ { tail = tail $0 "\n" }
  END {
    if (current != "") {
      print "---- " current
      printf "%s", output
      if (status == 124 || status == 137) print "(the share was stopped after " limit " s while this test ran)"
      print "failed test: " current " (did not finish; exit status " status ")"
      failed++
    }
    printf "%s", tail
    if (status != 0 && failed == 0) exit 2
    exit failed > 0 ? 1 : 0
  }
' "$log")"
named=$?
printf '%s\n' "$summary"
if [ "$status" -ne 0 ] && [ "$named" -ne 1 ]; then
  # Nothing names the fault (a failure before or after the tests, a leak report at exit):
  # the end of the output does.
  echo "---- exit status $status; the end of the output:"
  tail -n 200 "$log"
fi
# A test that failed while the process still exited 0 cannot happen with Google Test, but a
# named failure always fails the share.
if [ "$named" -eq 1 ] && [ "$status" -eq 0 ]; then status=1; fi
exit "$status"
