#!/usr/bin/env bash
# The whole test suite from a fresh clone: installs what is missing, builds, runs CTest.
# Tests that need root (mount namespaces, loop images, FUSE) are skipped, with the reason,
# when not run as root. BUILD_DIR (default build) is the build folder, JOBS (default: the number
# of cores) the number of parallel build and test jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
scripts/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEN_WERROR=ON
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" "$@"
