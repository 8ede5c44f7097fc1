#!/usr/bin/env bash
# Builds and runs every benchmark: the core kernels (Google Benchmark) and the package-level
# scripts in bench/py. Each prints its figure and the ratio against its named peer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh >/dev/null
BUILD_DIR=${KELO_BUILD_DIR:-build}
if [ -x "$BUILD_DIR/kelo_core_bench" ]; then
  "$BUILD_DIR/kelo_core_bench" --benchmark_min_time=0.2
fi
for script in bench/py/bench_*.py; do
  [ -e "$script" ] || continue
  echo "== $script"
  PYTHONPATH="$BUILD_DIR" /usr/bin/python3 "$script"
done
