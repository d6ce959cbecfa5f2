#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite: the
# headless unit tests, then the end-to-end tests (each starts its own Xvfb).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FOLIAN_BUILD_DIR:-$root/build}
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
status=0
ctest --test-dir "$build" -L unit -j "$(nproc)" --output-on-failure --timeout 300 || status=1
if ctest --test-dir "$build" -L e2e -N 2>/dev/null | grep -q 'Total Tests: [1-9]'; then
  ctest --test-dir "$build" -L e2e --output-on-failure --timeout 600 || status=1
fi
# The decoders of outside input are fuzzed for a short while on every run.
bash "$root/scripts/fuzz.sh" || status=1
exit $status
