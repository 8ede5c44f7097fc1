#!/usr/bin/env bash
# Installs what is missing, builds, runs the C++ core tests (ctest) and then the package
# tests (pytest, last, so its summary closes the run). The tests' temporary files live in a
# folder of this run's own, which must be empty again at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
BUILD_DIR=${KELO_BUILD_DIR:-build}
(cd "$BUILD_DIR" && ctest --output-on-failure -j "${KELO_JOBS:-$(nproc)}")

run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelo-test-run-XXXXXX")
trap 'rm -rf "$run_tmp"' EXIT
status=0
TMPDIR="$run_tmp" KELO_BUILD_DIR="$BUILD_DIR" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  --basetemp="$run_tmp/pytest" tests/py "$@" || status=$?
rm -rf "$run_tmp/pytest"
if [ -n "$(ls -A "$run_tmp")" ]; then
  echo "the test run left temporary files behind:" >&2
  ls -A "$run_tmp" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
