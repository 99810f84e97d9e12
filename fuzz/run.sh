#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each one, in one of two ways:
#   fuzz/run.sh --fixed      the tests' run: every input of the target's corpus (fuzz/corpus)
#                            once, then a fixed number of inputs from a fixed seed, so that two
#                            runs of one commit do the same work
#   fuzz/run.sh [seconds]    a random run of that many seconds per target (default 10), which
#                            grows a corpus of its own in the build folder for the next run
# Findings (crash-*, leak-*, timeout-*) land in the build folder and end the run with status
# 1. An input that found something goes into fuzz/corpus/<target> with its fix.
# NORVU_FUZZ_BUILD names the build folder (default build/fuzz); NORVU_FUZZ_TARGETS, when set,
# the targets to build and run (names separated by blanks); NORVU_FUZZ_SEED (default 1) and
# NORVU_FUZZ_RUNS (default 100000 inputs; a fifth of it for the slow targets) the fixed run's
# seed and size.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fixed=0
seconds=10
case ${1:-} in
  --fixed) fixed=1 ;;
  '') ;;
  *) seconds=$1 ;;
esac
seed=${NORVU_FUZZ_SEED:-1}
runs=${NORVU_FUZZ_RUNS:-100000}
# The targets that run a loopback connection or a thread per input, or parse with ICU: a few
# thousand inputs a second where the others take tens of thousands.
slow_targets=" vocabulary_fuzz settings_env_fuzz websocket_fuzz ws_bridge_fuzz "
out=${NORVU_FUZZ_BUILD:-$root/build/fuzz}
mkdir -p "$out"

cxx=${CXX_FUZZ:-clang++}
common=(-std=c++20 -g -O1 -fno-omit-frame-pointer
        -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
        # clang 14 cannot place the "function" check's data beside a split coroutine
        # ("Cannot represent a difference across sections").
        -fno-sanitize=function
        -I"$root/backend/src" -I"$root/tests" -DSPDLOG_ACTIVE_LEVEL=SPDLOG_LEVEL_TRACE
        $(pkg-config --cflags spdlog icu-uc icu-i18n))
libs=(-lboost_json -lboost_url $(pkg-config --libs spdlog icu-uc icu-i18n))

# target NAME ARG...: one fuzz program from its own source and the product sources it needs.
# An ARG is a source (.cpp), a library (-l...) or a compile flag of this target's sources.
# Every source compiles on its own, at most NORVU_FUZZ_JOBS (default 8) at a time, once for
# all the targets that compile it with the same flags; the programs link once all are done.
jobs_max=${NORVU_FUZZ_JOBS:-8}
mkdir -p "$out/obj"
targets=()
job_logs=()
declare -A queued=() link_of=()
# job LOG COMMAND...: runs the command in the background once a slot is free; its status
# lands in LOG.rc.
job() {
  local log=$1
  shift
  while (($(jobs -rp | wc -l) >= jobs_max)); do wait -n || true; done
  ( rc=0; "$@" >"$log" 2>&1 || rc=$?; echo $rc >"$log.rc" ) &
  job_logs+=("$log")
}
# Waits for every job; shows the log of any that failed and ends the run.
wait_jobs() {
  wait
  local log failed=0
  for log in "${job_logs[@]}"; do
    if [ "$(cat "$log.rc" 2>/dev/null)" != 0 ]; then
      cat "$log"
      failed=1
    fi
  done
  job_logs=()
  if [ $failed != 0 ]; then
    echo "=== building failed"
    exit 1
  fi
}
target() {
  local name=$1
  shift
  if [ -n "${NORVU_FUZZ_TARGETS:-}" ] && [[ " $NORVU_FUZZ_TARGETS " != *" $name "* ]]; then
    return
  fi
  local arg flags=() sources=() links=() objects=()
  for arg in "$@"; do
    case $arg in
      *.cpp) sources+=("$arg") ;;
      -l*) links+=("$arg") ;;
      *) flags+=("$arg") ;;
    esac
  done
  echo "=== building $name"
  local src obj
  for src in "${sources[@]}"; do
    obj=$out/obj/$(printf '%s\n' "$src" "${flags[@]}" | md5sum | cut -c1-16)-$(basename "$src" .cpp).o
    objects+=("$obj")
    [ -n "${queued[$obj]:-}" ] && continue
    queued[$obj]=1
    job "$obj.log" "$cxx" "${common[@]}" "${flags[@]}" -c "$root/$src" -o "$obj"
  done
  link_of[$name]="${objects[*]} ${links[*]}"
  targets+=("$name")
}
# Links every target once its objects are built.
link_targets() {
  wait_jobs
  local name
  for name in "${targets[@]}"; do
    # shellcheck disable=SC2086 # object paths and library flags, split on blanks
    job "$out/$name.link.log" "$cxx" "${common[@]}" ${link_of[$name]} "${libs[@]}" -o "$out/$name"
  done
  wait_jobs
}

target vocabulary_fuzz fuzz/vocabulary_fuzz.cpp backend/src/zeph/senses/vocabulary.cpp \
  backend/src/zeph/base/log.cpp backend/src/zeph/base/text.cpp
target extract_json_fuzz fuzz/extract_json_fuzz.cpp backend/src/zeph/llm/json_reply.cpp \
  backend/src/zeph/base/json_text.cpp backend/src/zeph/base/text.cpp
target relay_envelope_fuzz fuzz/relay_envelope_fuzz.cpp backend/src/zeph/senses/dictation_message.cpp
target proxy_fuzz fuzz/proxy_fuzz.cpp backend/src/zeph/hosted/proxy_rules.cpp
target settings_env_fuzz fuzz/settings_env_fuzz.cpp backend/src/zeph/store/settings.cpp backend/src/zeph/base/log.cpp backend/src/zeph/base/private_files.cpp backend/src/zeph/base/text.cpp -DNORVU_DEFAULT_WEB_URL='"https://web.invalid"' -DNORVU_DEFAULT_API_URL='"https://api.invalid"' -DNORVU_DEFAULT_SUPABASE_URL='"https://db.invalid"' -DNORVU_DEFAULT_SUPABASE_ANON_KEY='"anon"'
target settings_patch_fuzz fuzz/settings_patch_fuzz.cpp backend/src/zeph/routers/settings_update.cpp backend/src/zeph/http/request.cpp backend/src/zeph/store/settings.cpp backend/src/zeph/base/log.cpp backend/src/zeph/base/private_files.cpp backend/src/zeph/base/text.cpp backend/src/zeph/base/json_text.cpp -DNORVU_DEFAULT_WEB_URL='""' -DNORVU_DEFAULT_API_URL='""' -DNORVU_DEFAULT_SUPABASE_URL='""' -DNORVU_DEFAULT_SUPABASE_ANON_KEY='""'
target json_body_fuzz fuzz/json_body_fuzz.cpp backend/src/zeph/routers/settings_update.cpp backend/src/zeph/http/request.cpp backend/src/zeph/store/settings.cpp backend/src/zeph/base/log.cpp backend/src/zeph/base/private_files.cpp backend/src/zeph/base/text.cpp backend/src/zeph/base/json_text.cpp -DNORVU_DEFAULT_WEB_URL='""' -DNORVU_DEFAULT_API_URL='""' -DNORVU_DEFAULT_SUPABASE_URL='""' -DNORVU_DEFAULT_SUPABASE_ANON_KEY='""'
target url_fuzz fuzz/url_fuzz.cpp backend/src/zeph/http/server.cpp backend/src/zeph/base/byte_budget.cpp backend/src/zeph/http/router.cpp backend/src/zeph/http/websocket.cpp backend/src/zeph/http/access.cpp backend/src/zeph/http/request.cpp backend/src/zeph/base/log.cpp backend/src/zeph/base/text.cpp backend/src/zeph/base/json_text.cpp -lboost_url
target jwt_fuzz fuzz/jwt_fuzz.cpp backend/src/zeph/auth/jwt.cpp backend/src/zeph/auth/base64.cpp -lcrypto
target websocket_fuzz fuzz/websocket_fuzz.cpp backend/src/zeph/http/websocket.cpp backend/src/zeph/base/log.cpp backend/src/zeph/http/request.cpp backend/src/zeph/base/text.cpp backend/src/zeph/base/json_text.cpp
target multipart_fuzz fuzz/multipart_fuzz.cpp backend/src/zeph/base/multipart.cpp backend/src/zeph/base/text.cpp -lcrypto

# The desktop program's parsers: its own include root and build definitions, GLib where the
# sources use it (no GTK or WebKit: those stay in files these targets do not compile).
desktop=(-I"$root/desktop/src" -DNORVU_APP_VERSION='"0.0.0-fuzz"' $(pkg-config --cflags glib-2.0))
glib=$(pkg-config --libs glib-2.0)
target env_file_fuzz fuzz/env_file_fuzz.cpp desktop/src/backend/env_file.cpp \
  desktop/src/backend/startup_log.cpp desktop/src/platform/paths.cpp desktop/src/core/text.cpp \
  desktop/src/core/log.cpp "${desktop[@]}" $glib
target deeplink_fuzz fuzz/deeplink_fuzz.cpp desktop/src/shell/deeplink_text.cpp \
  desktop/src/shell/openable_url.cpp desktop/src/core/text.cpp "${desktop[@]}" $glib
target bridge_url_fuzz fuzz/bridge_url_fuzz.cpp desktop/src/platform/ws_client.cpp \
  desktop/src/net_bridge/http_bridge.cpp desktop/src/net_bridge/http_client.cpp \
  desktop/src/net_bridge/json_bytes.cpp desktop/src/core/events.cpp "${desktop[@]}" -lcurl
target page_args_fuzz fuzz/page_args_fuzz.cpp desktop/src/app/arg_reader.cpp \
  desktop/src/shell/page_json.cpp desktop/src/core/events.cpp desktop/src/core/text.cpp \
  "${desktop[@]}" $glib
target ws_bridge_fuzz fuzz/ws_bridge_fuzz.cpp desktop/src/net_bridge/ws_bridge.cpp \
  desktop/src/net_bridge/json_bytes.cpp desktop/src/platform/ws_client.cpp \
  desktop/src/core/events.cpp desktop/src/core/text.cpp "${desktop[@]}" $glib

link_targets

status=0
# The targets run side by side, at most NORVU_FUZZ_JOBS at a time, each into its own log; a
# target's log is shown whole when it fails, else its final figures.
mkdir -p "$out/logs"
# fixed_run NAME SEEDS DICT...: the corpus replayed input by input (whole, whatever its
# length), then the fixed number of inputs, into a corpus folder made anew, so that nothing
# a former run found changes what this one does. Without address randomisation (Boost.JSON
# salts its object hashes with addresses, which changes the coverage an input reaches and so
# the inputs that follow) and without re-reading the corpus folder on a timer. The time-out
# is generous: a slow machine must not turn a long input into a finding.
fixed_run() {
  local name=$1 seeds=$2
  shift 2
  local scratch=$out/fixed/$name
  rm -rf "$scratch"
  mkdir -p "$scratch"
  local count=$runs
  [[ "$slow_targets" == *" $name "* ]] && count=$((runs / 5))
  if [ -n "$seeds" ]; then
    echo "--- replaying $(find "$seeds" -type f | wc -l) inputs of fuzz/corpus/$name"
    find "$seeds" -type f -print0 | sort -z |
      xargs -0 --no-run-if-empty setarch -R "./$name" -timeout=60 -runs=1 || return 1
  fi
  echo "--- $count inputs from seed $seed"
  setarch -R "./$name" "$@" -seed="$seed" -runs="$count" -reload=0 -max_len=4096 -timeout=60 \
    -print_final_stats=1 "$scratch" ${seeds:+"$seeds"}
}
random_run() {
  local name=$1 seeds=$2
  shift 2
  local corpus=$out/corpus/$name
  mkdir -p "$corpus"
  "./$name" "$@" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
    "$corpus" ${seeds:+"$seeds"}
}
run_target() {
  local name=$1
  local seeds="" dict=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=$root/fuzz/corpus/$name
  [ -f "$root/fuzz/$name.dict" ] && dict=(-dict="$root/fuzz/$name.dict")
  local rc=0 how=random_run
  ((fixed)) && how=fixed_run
  (cd "$out" && "$how" "$name" "$seeds" "${dict[@]}") >"$out/logs/$name.log" 2>&1 || rc=$?
  echo $rc >"$out/logs/$name.rc"
}
for name in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs_max)); do wait -n || true; done
  if ((fixed)); then
    echo "=== running $name: its corpus, then inputs from seed $seed"
  else
    echo "=== running $name for ${seconds}s"
  fi
  run_target "$name" &
done
wait
for name in "${targets[@]}"; do
  if [ "$(cat "$out/logs/$name.rc" 2>/dev/null)" != 0 ]; then
    echo "=== $name FAILED"
    cat "$out/logs/$name.log"
    status=1
  else
    echo "=== $name"
    grep -E '^(--- |Done|stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)' \
      "$out/logs/$name.log" || true
  fi
done
exit $status
