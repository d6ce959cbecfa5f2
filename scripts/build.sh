#!/usr/bin/env bash
# Configures and builds the project into build/ (or $FOLIAN_BUILD_DIR): the
# host, and the tests and benchmarks unless FOLIAN_BUILD_TESTS or
# FOLIAN_BUILD_BENCH is OFF (scripts/run.sh builds the host alone). Further
# arguments go to cmake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FOLIAN_BUILD_DIR:-$root/build}
jobs=${FOLIAN_JOBS:-$(nproc)}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFOLIAN_BUILD_TESTS="${FOLIAN_BUILD_TESTS:-ON}" -DFOLIAN_BUILD_BENCH="${FOLIAN_BUILD_BENCH:-ON}" "$@" >/dev/null
cmake --build "$build" -j "$jobs"
