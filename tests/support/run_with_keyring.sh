#!/usr/bin/env bash
# Runs a test program against a real Secret Service of its own: a private D-Bus session bus,
# a fresh HOME, XDG_DATA_HOME and 0700 XDG_RUNTIME_DIR, and gnome-keyring-daemon with its
# login keyring created and unlocked. Nothing reaches the user's own keyring or bus; the
# daemon ends with the bus.
#   run_with_keyring.sh PROGRAM [ARGUMENTS...]
set -euo pipefail

scratch="$(mktemp -d "${TMPDIR:-/tmp}/tavrin-keyring.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/runtime"
# Without a private runtime folder the daemon asks, in a graphical prompt, for a password
# for the new login keyring, and every store call fails.
chmod 0700 "$scratch/runtime"

export HOME="$scratch/home"
export XDG_DATA_HOME="$scratch/data"
export XDG_CONFIG_HOME="$scratch/config"
export XDG_CACHE_HOME="$scratch/cache"
export XDG_RUNTIME_DIR="$scratch/runtime"
# Tests that write to a keyring run only when they know it is this private one.
export TAVRIN_TEST_PRIVATE_KEYRING=1

status=0
dbus-run-session -- bash -c '
  printf "%s" "tavrin-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' run-with-keyring "$@" || status=$?
exit "$status"
