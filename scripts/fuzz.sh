#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (the code under test instrumented
# too) and runs each from a copy of its seeds for FOLIAN_FUZZ_SECONDS (default
# 15), FOLIAN_FUZZ_PARALLEL targets at a time (default 4), one process each.
# Prints the executions and the final coverage of each target. Arguments, when
# given, pick targets by name (fuzz_url_parse ...).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FOLIAN_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FOLIAN_FUZZ_SECONDS:-15}
parallel=${FOLIAN_FUZZ_PARALLEL:-4}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DFOLIAN_BUILD_FUZZ=ON -DFOLIAN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_all -j "${FOLIAN_JOBS:-$(nproc)}"

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# Inputs that crash or time out are kept here.
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"

# One target: a fresh corpus from the seeds, then the run; its summary line
# goes to $logs/<name>.result.
run_one() {
  local fuzzer=$1 seeds=$2 name corpus log execs cov
  name=$(basename "$fuzzer")
  corpus=$logs/$name.corpus log=$logs/$name.log
  mkdir -p "$corpus"
  if [[ ! -d "$seeds" ]] || ! cp -r "$seeds"/. "$corpus"/ || [[ -z "$(ls -A "$corpus")" ]]; then
    echo "fuzz: $name FAILED: no seeds in $seeds" >"$logs/$name.result"
    return
  fi
  if "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    echo "fuzz: $name ok ($execs executions, cov $cov, $(ls "$corpus" | wc -l) inputs from $(ls "$seeds" | wc -l) seeds)" \
      >"$logs/$name.result"
  else
    { echo "fuzz: $name FAILED (the input is in $artifacts)"; tail -40 "$log"; } >"$logs/$name.result"
  fi
}

mapfile -t targets <"$build/fuzz_targets.tsv"
running=0
for line in "${targets[@]}"; do
  fuzzer=${line%%$'\t'*} seeds=${line#*$'\t'}
  if (($#)) && [[ " $* " != *" $(basename "$fuzzer") "* ]]; then continue; fi
  run_one "$fuzzer" "$seeds" &
  if ((++running >= parallel)); then wait -n; ((running--)); fi
done
wait

status=0
shopt -s nullglob
results=("$logs"/*.result)
((${#results[@]})) || { echo "fuzz: no target ran"; exit 1; }
for result in "${results[@]}"; do
  cat "$result"
  grep -q '^fuzz: [^ ]* ok' "$result" || status=1
done
exit $status
