#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh >/dev/null
PYTHONPATH="${KELO_BUILD_DIR:-build}${PYTHONPATH:+:$PYTHONPATH}" /usr/bin/python3 examples/main_job.py "$@"
