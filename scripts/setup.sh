#!/usr/bin/env bash
# Installs the Debian packages kelo_core needs to build, test and run.
# Runs apt only when something is missing, so a ready machine pays nothing.
set -euo pipefail

PACKAGES=(
  g++ cmake python3-dev pybind11-dev
  python3-numpy python3-pandas python3-sklearn python3-scipy python3-xgboost
  python3-sqlalchemy python3-platformdirs python3-requests python3-factory-boy
  python3-pytest python3-psycopg2 python3-pip python3-venv python3-hypothesis
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  postgresql
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
