#!/usr/bin/env bash
# Installs what is missing, configures, builds and starts a local overlay of
# agents on 127.0.0.1 (8 in one process by default), which share, search and
# download sample files among themselves; Ctrl-C stops it cleanly.
# Options go to the overlay program:
#   --nodes N  --base-port P  --dir FOLDER  --duration SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${TBX_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target tbxoverlay
exec "$build/tools/tbxoverlay" "$@"
