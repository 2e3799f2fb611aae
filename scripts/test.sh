#!/usr/bin/env bash
# The whole test suite from a fresh clone: installs what is missing, builds, runs CTest.
# Tests that need root (mount namespaces, loop images, FUSE) are skipped, with the reason,
# when not run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
scripts/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEN_WERROR=ON
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
