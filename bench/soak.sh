#!/usr/bin/env bash
# The soak: a call of an hour through the real programs (speech on both channels at 48 kHz
# through the backend's relay, transcripts flowing back), sampled every 10 s: the resident
# memory and the open descriptors of the desktop program and of its backend, and the
# overflow counters of the bounded queues. Prints every sample and how flat each series is
# (after the warm-up: start, end, max, slope per hour). The test suite runs the same test
# for two minutes.
#   bench/soak.sh [path/to/main] [seconds]   (default: build/release/backend/main, 3600 s)
# The tests of the build next to that backend are used (build/release/tests/...). When it can,
# the run takes a network namespace and a temporary folder of its own, so that the fixed ports
# of the program (18741, 5173) and their lock stay free for the tests meanwhile.
# bench/run_all.sh runs it only when asked for by name (bench/run_all.sh soak).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
main=${1:-$root/build/release/backend/main}
seconds=${2:-${NORVU_SOAK_SECONDS:-3600}}
build=$(cd "$(dirname "$main")/.." && pwd)
tests="$build/tests/desktop_integration_tests"
[ -x "$tests" ] || { echo "no test program at $tests" >&2; exit 1; }
work=$(mktemp -d /tmp/norvu-soak-XXXXXX)
trap 'rm -rf "$work/tmp"' EXIT
log="$work/soak.log"
run=(env NORVU_SOAK_SECONDS="$seconds" "$tests" --gtest_filter='Soak.*')
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  # A loopback of its own: the programs' fixed ports do not meet those of a test running now.
  mkdir -p "$work/tmp"
  run=(unshare -n sh -c 'ip link set lo up && exec env TMPDIR="$0" "$@"' "$work/tmp" "${run[@]}")
fi
echo "soak: ${seconds} s call, tests of $build"
status=0
"${run[@]}" >"$log" 2>&1 || status=$?
{ grep '^\[soak\]' "$log" || true; } | sed 's/^\[soak\] //' | awk '
  /^series / { printf "%-24s start %10s  end %10s  max %10s  slope/h %10s\n", $2, $4, $6, $8, $10; next }
  { print }'
if [ "$status" != 0 ]; then
  echo "soak: the test failed (status $status); its whole output stays in $log; its end:" >&2
  tail -n 200 "$log" | cut -c1-2000 >&2
else
  rm -rf "$work"
fi
exit $status
