#!/usr/bin/env bash
# The main job from a fresh clone: installs what is missing, builds the library and the qen tool
# (only these: the demo needs no tests nor benchmarks), then runs "qen demo": a guided tour of
# the file operations in a temporary folder, done in seconds.
# Arguments go to the demo ("scripts/demo.sh -q" leaves the library's log lines out).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
scripts/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEN_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target qen
echo
exec "$build/tools/qen/qen" demo "$@"
