#!/usr/bin/env bash
# The long fuzz runs: builds the fuzz targets (clang 14, libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer) in build-fuzz (or
# FUZZ_DIR) and runs every target, or the ones named, for RUNS inputs each
# (default ten million), JOBS targets at a time (default 8). New inputs
# collect in <dir>/fuzz-corpus/<target>, crashes in <dir>/fuzz-artifacts; a
# crash belongs in fuzz/corpus/<target>/ once fixed, where every build
# replays it. One line per target at the end: inputs run and the outcome.
#
#   bash scripts/fuzz.sh [target...]          RUNS=1000000 JOBS=4 bash scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-10000000}
jobs=${JOBS:-8}
dir=${FUZZ_DIR:-build-fuzz}

CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -DCARAVEL_FUZZ=ON -DCARAVEL_WERROR=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$jobs"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
mkdir -p "$dir/fuzz-logs" "$dir/fuzz-artifacts"

run_one() {
  local t=$1 dir=$2 runs=$3
  mkdir -p "$dir/fuzz-corpus/$t"
  if "$dir/fuzz/$t" -runs="$runs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$dir/fuzz-artifacts/$t-" "$dir/fuzz-corpus/$t" "fuzz/corpus/$t" \
       >"$dir/fuzz-logs/$t.log" 2>&1; then
    outcome=ok
  else
    outcome="FAILED (see $dir/fuzz-logs/$t.log)"
  fi
  units=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$dir/fuzz-logs/$t.log" | tail -1 | grep -o '[0-9]*$' || echo '?')
  secs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$dir/fuzz-logs/$t.log" | grep -o 'in [0-9]*' | grep -o '[0-9]*' || echo '?')
  printf '%-22s %12s inputs %8s s  %s\n' "$t" "$units" "$secs" "$outcome"
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$dir" "$runs"
