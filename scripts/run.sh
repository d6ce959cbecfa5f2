#!/usr/bin/env bash
# Sets up what building and running the host needs, builds the host alone (no
# tests, no benchmarks) with the embedded default page and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" build run
FOLIAN_BUILD_TESTS=OFF FOLIAN_BUILD_BENCH=OFF bash "$root/scripts/build.sh"
exec "${FOLIAN_BUILD_DIR:-$root/build}/src/main/folian"
