#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test (unit, integration, slow).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${TBX_BUILD_DIR:-build}
from=$(date +%s)
echo "test.sh: configuring and building in $build/ (a clean build takes minutes)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)"
built=$(date +%s)
echo "test.sh: built in $((built - from)) s; running the tests"
rc=0
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600 || rc=$?
echo "test.sh: build $((built - from)) s, tests $(($(date +%s) - built)) s"
exit "$rc"
