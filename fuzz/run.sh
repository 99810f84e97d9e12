#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each one for a while. Findings (crash-*, leak-*, timeout-*) land in the build folder
# and end the run with status 1; the corpus grown there is kept for the next run.
#   fuzz/run.sh [seconds per target, default 10]
# NORVU_FUZZ_BUILD names the build folder (default build/fuzz).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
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

# target NAME SOURCE...: one fuzz program from its own source and the product sources it needs.
targets=()
target() {
  local name=$1
  shift
  echo "=== building $name"
  "$cxx" "${common[@]}" "$@" "${libs[@]}" -o "$out/$name"
  targets+=("$name")
}

target vocabulary_fuzz fuzz/vocabulary_fuzz.cpp backend/src/zeph/senses/vocabulary.cpp
target extract_json_fuzz fuzz/extract_json_fuzz.cpp backend/src/zeph/llm/json_reply.cpp \
  backend/src/zeph/base/text.cpp
target relay_envelope_fuzz fuzz/relay_envelope_fuzz.cpp backend/src/zeph/senses/dictation_message.cpp
target proxy_fuzz fuzz/proxy_fuzz.cpp backend/src/zeph/hosted/proxy_rules.cpp

status=0
for name in "${targets[@]}"; do
  echo "=== running $name for ${seconds}s"
  corpus=$out/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  dict=()
  [ -f "$root/fuzz/$name.dict" ] && dict=(-dict="$root/fuzz/$name.dict")
  (cd "$out" && "./$name" "${dict[@]}" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
     -print_final_stats=1 "$corpus" "${seeds[@]}") || status=1
done
exit $status
