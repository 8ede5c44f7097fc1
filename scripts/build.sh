#!/usr/bin/env bash
# Configures and builds the extension, the core tests and the benchmarks into $KELO_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${KELO_BUILD_DIR:-build}
JOBS=${KELO_JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -DPython_EXECUTABLE=/usr/bin/python3 ${KELO_CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
