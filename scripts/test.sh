#!/usr/bin/env bash
# Installs what is missing, builds, runs the C++ core tests (ctest) and then the package
# tests (pytest, last, so its summary closes the run).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
BUILD_DIR=${KELO_BUILD_DIR:-build}
(cd "$BUILD_DIR" && ctest --output-on-failure -j "${KELO_JOBS:-$(nproc)}")
KELO_BUILD_DIR="$BUILD_DIR" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/py "$@"
