#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz/ (clang, with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs them side by side for a bounded time,
# each on a copy of its corpus in fuzz/corpus/, so that the repository stays as
# it is. Fails on any crash, leak, sanitizer report, broken invariant or
# timeout; the input that caused it is kept as build-fuzz/crashes/<target>-*.
# FUZZ_SECONDS sets the time per target (default 40).
#
# With --build: builds the targets only (scripts/test.sh builds them while
# other stages run).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/ccache.sh

seconds="${FUZZ_SECONDS:-40}"
targets=(ticket_decoder telemetry_encoder tar_header tar_reader)

cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_WERROR=ON -DKORVANE_FUZZ=ON -DKORVANE_TESTS=OFF \
  "${ccache_launcher[@]}" > /dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}"
[ "${1:-}" = --build ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p build-fuzz/crashes

pids=()
for t in "${targets[@]}"; do
  cp -r "fuzz/corpus/$t" "$work/$t"
  build-fuzz/fuzz/"fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="build-fuzz/crashes/$t-" "$work/$t" \
    > "$work/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")
    echo "fuzz_$t: ${runs:-?} inputs in ${seconds} s, no failure"
  else
    echo "fuzz_$t FAILED; its log ends:"
    tail -n 60 "$work/$t.log"
    failed=1
  fi
done
exit "$failed"
