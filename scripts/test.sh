#!/usr/bin/env bash
# Sets up the machine for building, running, testing, fuzzing and the
# benchmarks, builds everything and runs the whole test suite: the
# headless unit tests, the same unit tests built with AddressSanitizer and
# UBSan, then the end-to-end tests (each starts its own Xvfb) and a short fuzz
# run of the decoders of outside input.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FOLIAN_BUILD_DIR:-$root/build}
asan_build=${FOLIAN_ASAN_BUILD_DIR:-$root/build-asan}
bash "$root/scripts/setup.sh" build run test fuzz bench
FOLIAN_BUILD_TESTS=ON FOLIAN_BUILD_BENCH=ON bash "$root/scripts/build.sh"
status=0
ctest --test-dir "$build" -L unit -j "$(nproc)" --output-on-failure --timeout 300 || status=1

# The sanitizer build: only the unit suite's executables. Any report fails its
# test: UBSan stops the program (-fno-sanitize-recover), ASan and LeakSanitizer
# exit non-zero.
cmake -S "$root" -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFOLIAN_SANITIZE=ON -DFOLIAN_BUILD_BENCH=OFF >/dev/null
cmake --build "$asan_build" --target unit_tests -j "${FOLIAN_JOBS:-$(nproc)}"
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
  ctest --test-dir "$asan_build" -L unit -j "$(nproc)" --output-on-failure --timeout 300 || status=1

if ctest --test-dir "$build" -L e2e -N 2>/dev/null | grep -q 'Total Tests: [1-9]'; then
  ctest --test-dir "$build" -L e2e --output-on-failure --timeout 600 || status=1
fi
# The decoders of outside input are fuzzed for a short while on every run.
bash "$root/scripts/fuzz.sh" || status=1
exit $status
