#!/usr/bin/env bash
# The main job from a fresh clone: installs what is missing, builds, runs the qen tool's demo.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
scripts/setup.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"
if [ -x "$build/tools/qen/qen" ]; then
  exec "$build/tools/qen/qen" demo
fi
# Until the tool exists: show the library and its exported interface.
cmake -DLIB="$build/libQen_utils.so" -DEXPECTED=tests/exported_symbols.txt \
      -DNM=nm -DREADELF=readelf -P tests/check_exports.cmake
