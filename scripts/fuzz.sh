#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short while
# (FOLIAN_FUZZ_SECONDS, default 15) from its seed corpus when it has one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FOLIAN_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FOLIAN_FUZZ_SECONDS:-15}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DFOLIAN_BUILD_FUZZ=ON -DFOLIAN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_all -j "$(nproc)"
status=0
while IFS= read -r fuzzer; do
  name=$(basename "$fuzzer")
  corpus=$(mktemp -d)
  seeds=$(find "$root/tests/fuzz" -type d -name "${name#fuzz_}_corpus" -o -type d -name "${name}_corpus" | head -1)
  [[ -n "$seeds" ]] && cp -r "$seeds"/. "$corpus"/
  if "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=0 "$corpus" \
      >"$corpus.log" 2>&1; then
    echo "fuzz: $name ok"
  else
    echo "fuzz: $name FAILED"; tail -40 "$corpus.log"; status=1
  fi
  rm -rf "$corpus" "$corpus.log"
done < <(find "$build/tests/fuzz" -type f -executable -name 'fuzz_*' | sort)
exit $status
