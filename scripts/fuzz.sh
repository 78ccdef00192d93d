#!/usr/bin/env bash
# Builds the libFuzzer targets of the service readers with clang into build/fuzz and runs each
# for the given number of seconds (default 5; run longer by hand, e.g. scripts/fuzz.sh 600).
# Fails when a target crashes, reports a sanitizer error or accepts an invalid input.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
build=build/fuzz
if [[ ! -f $build/CMakeCache.txt ]]; then
  CXX=clang++ cmake -S host/fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --parallel "$(getconf _NPROCESSORS_ONLN)" >/dev/null

status=0
for target in endpoint_cache remote_list release_policy release_envelope; do
  corpus="$build/corpus/$target"
  mkdir -p "$corpus" "$build/crashes"
  cp -n host/fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true
  if "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$build/crashes/$target-" "$corpus" >"$build/$target.log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/$target.log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz $target: ok ($runs runs in ${seconds}s)"
  else
    echo "fuzz $target: FAILED (see $build/$target.log and $build/crashes/)"
    tail -30 "$build/$target.log"
    status=1
  fi
done
exit $status
