#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
echo "Building kelo_core (the first build takes a few minutes; later ones only what changed) ..." >&2
bash scripts/build.sh >&2
echo "Build done." >&2
PYTHONPATH="${KELO_BUILD_DIR:-build}${PYTHONPATH:+:$PYTHONPATH}" /usr/bin/python3 examples/main_job.py "$@"
