#!/usr/bin/env bash
# Builds and runs the Git benchmarks (manual; not part of the test run): the bounded runner,
# its throughput and the workspace information next to bare posix_spawn runs, then
# checkpoints on a 20,000-file repository (about 200 MB) next to plain Git, then Changes and
# History on a 20,000-file repository with a 200,000-file ignored folder and 100,000 commits,
# then isolated worktrees on such a repository with the ignored folder in the worktree, then the
# Git tab's snapshot and commit on a 20,000-file repository with 500 changes, 50 branches, two
# linked worktrees and an upstream 1,000 commits ahead, then Revert all's preview with 256
# changed files of 10 KB and the commit-message context with 10 changed and 500 new files on a
# 20,000-file repository, then the Git tab's push and pull and a leased publication through the
# fake ssh to a bare origin on disk.
# Usage: bench/git/run.sh [RUNS] [CHECKPOINT_ROUNDS] [INSPECTION_ROUNDS] [WORKTREE_ROUNDS] [WORKSPACE_ROUNDS]
#   [REVERT_ROUNDS] [REMOTE_ROUNDS] (default 1000, 5, 10, 3, 10, 10, 10)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench --target git_bench checkpoint_bench worktree_bench inspection_bench workspace_bench revert_bench \
  remote_bench
folder="$(mktemp -d)"
trap 'rm -rf "$folder"' EXIT
"$root/build/bench/bench/git/git_bench" "$folder/runner" "${1:-1000}"
"$root/build/bench/bench/git/checkpoint_bench" "$folder/checkpoints" "${2:-5}"
"$root/build/bench/bench/git/inspection_bench" "$folder/inspection" "${3:-10}"
"$root/build/bench/bench/git/worktree_bench" "$folder/worktrees" "${4:-3}"
"$root/build/bench/bench/git/workspace_bench" "$folder/workspace" "${5:-10}"
"$root/build/bench/bench/git/revert_bench" "$folder/revert" "${6:-10}"
"$root/build/bench/bench/git/remote_bench" "$folder/remote" "$root/tests/fakes/fake_ssh" "${7:-10}"
