#!/usr/bin/env bash
# Builds and runs the GitHub benchmark (manual; not part of the test run): the account status,
# the pull-request list and a pull request's view, each beside the same GitHub CLI runs made by
# hand, with the real gh against the loopback stand-in of GitHub's API, signed in through a
# private configuration folder, and a project whose origin is that repository. Then, in a checkout
# of 20,000 files with 150 changes whose origin is a bare repository served through the fake ssh:
# the pull-request context, creation with commit all of 10 files, and merge.
# Usage: bench/github/run.sh [ROUNDS] (default 20)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake --preset bench >/dev/null
cmake --build --preset bench --target github_bench
folder="$(mktemp -d)"
stand_in=""
trap '[ -n "$stand_in" ] && kill "$stand_in" 2>/dev/null; rm -rf "$folder"' EXIT
cat > "$folder/fixtures.json" <<JSON
{"tokens": {"gho_bench": {"login": "octocat", "name": "The Octocat"}},
 "repositories": {"octo/demo": {"default_branch": "main", "permissions": {"admin": true}, "allow_squash_merge": true, "origin": "$folder/served/octo/demo.git",
   "pulls": [{"number": 1, "title": "Add the widget", "state": "OPEN", "headRefName": "widget", "baseRefName": "main", "author": "octocat",
              "mergeable": "MERGEABLE", "mergeStateStatus": "CLEAN",
              "checks": [{"__typename": "CheckRun", "name": "build", "status": "COMPLETED", "conclusion": "SUCCESS"}]},
             {"number": 2, "title": "Second", "state": "OPEN", "headRefName": "two", "baseRefName": "main", "author": "mona"}]}}}
JSON
mkfifo "$folder/started"
node "$root/tests/peers/stand_ins/github_stand_in.mjs" "$folder/stand-in" "$folder/fixtures.json" > "$folder/started" &
stand_in=$!
read -r line < "$folder/started"
proxy=$(printf '%s' "$line" | sed -E 's/.*"proxy":"([^"]+)".*/\1/')
ca=$(printf '%s' "$line" | sed -E 's/.*"ca":"([^"]+)".*/\1/')
mkdir -p "$folder/gh" "$folder/project"
printf 'github.com:\n    oauth_token: gho_bench\n    user: octocat\n    git_protocol: https\n' > "$folder/gh/hosts.yml"
git -C "$folder/project" init -q -b main
git -C "$folder/project" remote add origin https://github.com/octo/demo.git
# The large checkout and its origin.
large="$folder/large"
mkdir -p "$large/files" "$folder/served/octo"
git init -q --bare -b main "$folder/served/octo/demo.git"
for i in $(seq 1 200); do mkdir -p "$large/files/$i"; for j in $(seq 1 100); do echo "$i $j" > "$large/files/$i/$j.txt"; done; done
git -C "$large" init -q -b main
git -C "$large" add -A
git -C "$large" -c user.name=Bench -c user.email=bench@example.invalid commit -q -m "20,000 files"
git -C "$large" remote add origin git@github.com:octo/demo.git
git -C "$large" config core.sshCommand "$root/tests/fakes/fake_ssh $folder/served"
git -C "$large" push -q origin main
git -C "$large" fetch -q origin
for i in $(seq 1 150); do echo changed >> "$large/files/$((i % 200 + 1))/$i.txt"; done
unset GH_TOKEN GITHUB_TOKEN GH_REPO GH_HOST TAVRIN_VAZI_GH_PATH BRENVOLT_GH_PATH NO_PROXY no_proxy || true
echo "load: $(cat /proc/loadavg)"
HTTPS_PROXY="$proxy" SSL_CERT_FILE="$ca" GH_CONFIG_DIR="$folder/gh" GH_NO_UPDATE_NOTIFIER=1 \
  TMPDIR="$folder" "$root/build/bench/bench/github/github_bench" "$folder/project" "${1:-20}" "$large"
echo "load: $(cat /proc/loadavg)"
