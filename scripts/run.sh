#!/usr/bin/env bash
# Installs what is missing, configures, builds and starts a local overlay of
# agents on 127.0.0.1 (8 in one process by default), which share, search and
# download sample files among themselves; Ctrl-C stops it cleanly.
# The build makes every program: tools/tbxoverlay (started here),
# platform/tbxhost/tbxhost (one agent) and tbxobj/tbxobj (the object tool).
#
# usage: bash scripts/run.sh [--nodes N] [--base-port P] [--dir FOLDER] [--duration SECONDS]
#   --nodes N           agents to start (2 to 64, default 8)
#   --base-port P       node i listens on P+i, LAN discovery on P+N, the client
#                       interface of node 0 on P+N+1 (default 27300)
#   --dir FOLDER        the data folder (default ./tbx-overlay); a second run on
#                       the same folder brings the same nodes back
#   --duration SECONDS  stop after this long, wherever the run is (default: Ctrl-C)
set -euo pipefail
help() { sed -n '2,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; }
refuse() {
  echo "run: $1" >&2
  sed -n 's/^# usage: /usage: /p' "$0" >&2
  exit 2
}
for arg in "$@"; do
  case "$arg" in
    -h | --help)
      help
      exit 0
      ;;
  esac
done
# The options are checked before anything is installed or built; the values
# themselves are checked by tbxoverlay. A relative folder is the caller's,
# not the clone's, where the run goes next.
args=()
while [ "$#" -gt 0 ]; do
  case "$1" in
    --nodes | --base-port | --dir | --duration)
      [ "$#" -ge 2 ] || refuse "missing value after $1"
      value=$2
      if [ "$1" = --dir ] && [ -n "$value" ] && [ "${value#/}" = "$value" ]; then value="$PWD/$value"; fi
      args+=("$1" "$value")
      shift 2
      ;;
    *) refuse "unknown option $1" ;;
  esac
done
set -- "${args[@]+"${args[@]}"}"
cd "$(dirname "$0")/.."
build=${TBX_BUILD_DIR:-build}
step() { printf 'run: %s\n' "$*"; }
step "checking the Debian packages the build needs (scripts/setup.sh)"
bash scripts/setup.sh
step "configuring the build in $build/"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
step "building tbxoverlay, tbxhost and tbxobj: several minutes the first time, seconds afterwards"
cmake --build "$build" --parallel "$(nproc)" --target tbxoverlay tbxhost tbxobj
step "starting $build/tools/tbxoverlay $*"
exec "$build/tools/tbxoverlay" "$@"
