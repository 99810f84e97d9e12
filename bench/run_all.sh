#!/usr/bin/env bash
# Builds the Release tree and runs every benchmark: the Google Benchmark programs of
# bench/backend and bench/desktop, then the whole-program scripts. Each prints its own
# figures, most as ratios against a baseline measured in the same run. Installs what it
# needs first (tools/setup). Nothing here runs as part of the tests.
#   bench/run_all.sh [filter]   run only the programs whose name contains filter
#   bench/run_all.sh fuzz       every fuzz target for ten minutes (fuzz_long.sh)
#   bench/run_all.sh soak       a call of an hour, its memory, descriptors and queues (soak.sh)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/tools/setup" || exit 1
cmake --preset release >/dev/null && cmake --build --preset release -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" || exit 1
filter=${1:-}
status=0
for program in build/release/bench/bench_*; do
  [ -x "$program" ] || continue
  name=$(basename "$program")
  [[ -z "$filter" || "$name" == *"$filter"* ]] || continue
  echo "=== $name"
  "$program" || status=1
done
for script in bench/*.sh; do
  name=$(basename "$script")
  [[ "$name" == run_all.sh ]] && continue
  # The long fuzz runs (ten minutes a target) only when asked for by name.
  [[ "$name" == fuzz_long.sh && -z "$filter" ]] && continue
  # So does the soak (an hour's call).
  [[ "$name" == soak.sh && -z "$filter" ]] && continue
  [[ -z "$filter" || "$name" == *"$filter"* ]] || continue
  echo "=== $name"
  bash "$script" build/release/backend/main || status=1
done
exit $status
