#!/usr/bin/env bash
# Runs every fuzz target for a few seconds each from its seed corpus, with its dictionary
# (fuzz/<name>.dict) when it has one. Inputs may be as long as the deepest seeds (a value
# nested 60,000 levels is 120 KB).
# Usage: fuzz/run.sh BUILD_DIR SECONDS
set -euo pipefail
build="$1"
seconds="${2:-30}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
status=0
for target in fuzz_command_dispatch; do
  corpus="$(mktemp -d)"
  cp "$here/corpus/$target"/* "$corpus"/ 2>/dev/null || true
  options=(-max_total_time="$seconds" -timeout=10 -max_len=262144 -print_final_stats=1 -artifact_prefix="$corpus.crash-")
  dict="$here/${target#fuzz_}.dict"
  [ -f "$dict" ] && options+=(-dict="$dict")
  echo "fuzz: $target for ${seconds}s"
  if ! "$build/fuzz/$target" "${options[@]}" "$corpus" 2>"$corpus.log"; then
    tail -50 "$corpus.log"
    for crash in "$corpus".crash-*; do
      [ -f "$crash" ] && echo "fuzz: input that failed (base64): $(base64 -w0 "$crash")"
    done
    status=1
  else
    grep -E 'stat::number_of_executed_units|Done' "$corpus.log" | tail -2 || true
  fi
  rm -rf "$corpus" "$corpus.log" "$corpus".crash-*
done
exit "$status"
