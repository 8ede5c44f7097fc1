#!/usr/bin/env bash
# Builds kelo_core with AddressSanitizer and UndefinedBehaviorSanitizer into its own folder
# ($KELO_ASAN_BUILD_DIR, default build-asan), runs the C++ core tests and then the package
# tests with the sanitizer runtimes preloaded into /usr/bin/python3 (an uninstrumented
# interpreter loading an instrumented extension). Fails on a failing test and on any
# sanitizer report, including reports of child processes whose output a test captures.
# Arguments are handed to pytest (say, a few test files in place of the whole suite).
set -euo pipefail
cd "$(dirname "$0")/.."
# By default every test but the install test (it installs the uninstrumented module) and the
# tests marked "processes", which start interpreters by the dozen to test the database's
# locking: instrumented, they would take minutes, and their code paths run here in one process.
[ $# -gt 0 ] || set -- tests/py --ignore=tests/py/test_install.py -m "not processes"
bash scripts/setup.sh

BUILD_DIR=${KELO_ASAN_BUILD_DIR:-build-asan}
JOBS=${KELO_JOBS:-$(nproc)}
KELO_BUILD_DIR="$BUILD_DIR" KELO_JOBS="$JOBS" \
  KELO_CMAKE_ARGS="-DKELO_SANITIZE=ON -DKELO_BUILD_BENCH=OFF ${KELO_CMAKE_ARGS:-}" \
  bash scripts/build.sh

runtime() {
  local path
  path=$(g++ -print-file-name="$1")
  if [ ! -e "$path" ]; then
    echo "sanitizer runtime $1 not found (g++ -print-file-name gave '$path')" >&2
    exit 1
  fi
  echo "$path"
}
preload="$(runtime libasan.so):$(runtime libubsan.so)"

run_tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelo-sanitize-XXXXXX")
trap 'rm -rf "$run_tmp"' EXIT
reports="$run_tmp/reports"
mkdir "$reports"
log="$run_tmp/log"

# Reports go to files of their own (one per process), so that a report of a child process
# whose output a test captures is seen too. Leaks are not checked: the interpreter keeps
# its objects at exit by design. A huge allocation returns null (numpy raises MemoryError)
# as it does without the sanitizer. A segmentation fault is reported by the sanitizer too:
# no other handler (pytest's faulthandler) may take its place.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:allow_user_segv_handler=0:halt_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"

# The instrumented code runs a few times slower: tests that wait for a child process wait longer.
export KELO_TEST_TIMEOUT_FACTOR=${KELO_TEST_TIMEOUT_FACTOR:-4}

status=0
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$JOBS") 2>&1 | tee "$log" || status=1

mkdir "$run_tmp/tmp"
TMPDIR="$run_tmp/tmp" KELO_BUILD_DIR="$BUILD_DIR" LD_PRELOAD="$preload" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -p no:faulthandler --basetemp="$run_tmp/tmp/pytest" \
  "$@" 2>&1 | tee -a "$log" || status=1

found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
  echo "sanitizer reports:" >&2
  for f in $found; do
    echo "---- $(basename "$f")" >&2
    cat "$f" >&2
    cat "$f" >> "$log"
  done
fi
if grep -q -e "ERROR: AddressSanitizer" -e "runtime error:" "$log"; then
  echo "the sanitizer run found memory or undefined-behaviour errors" >&2
  status=1
fi
exit "$status"
