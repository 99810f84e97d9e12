#!/usr/bin/env bash
# Every fuzz target at length (default 600 s each); the tests run them for seconds only.
#   bench/fuzz_long.sh [seconds per target]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec "$root/fuzz/run.sh" "${1:-600}"
