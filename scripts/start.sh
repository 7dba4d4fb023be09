#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it (under a virtual display
# when there is none).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

# Let the compiler cache serve other clones of the repository on this machine too.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# The build uses precompiled headers, which ccache only caches with these relaxations.
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
cmake --preset default >/dev/null
cmake --build --preset default --target tavrin-zedi
app="$root/build/default/src/tavrin-zedi"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$app" "$@"
fi
exec "$app" "$@"
