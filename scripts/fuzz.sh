#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (in build-fuzz) and runs each for
# N seconds on a working copy of its seed corpus (fuzz/corpus/<target>/),
# several at once, then prints one line of figures per target:
#
#   fuzz item_id: 1234567 executions in 60 s, peak RSS 45 MB, corpus 123 files, no crash
#
#   scripts/fuzz.sh [SECONDS]   seconds per target: the argument, else
#                               TESSEL_FUZZ_SECONDS, else 60
#   scripts/fuzz.sh --build-only  only configures and builds the targets
#                               (the test command builds them while another
#                               suite runs, then fuzzes)
#   TESSEL_FUZZ_JOBS=N          targets run at the same time (default: the
#                               number of processors)
#
# Each run's whole output is in build-fuzz/fuzz-logs/<target>.log.  A
# target that crashes, leaks, runs out of memory or hangs on one input
# (over 30 s) fails the script, which then shows the end of its log and the
# path of the input that did it (build-fuzz/fuzz-artifacts/<target>/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_only=0
if [ "${1:-}" = --build-only ]; then build_only=1; shift; fi
seconds=${1:-${TESSEL_FUZZ_SECONDS:-60}}
jobs=${TESSEL_FUZZ_JOBS:-$(nproc)}
# libFuzzer reads 0 as "no limit": here it means no fuzzing.
[ "$seconds" -gt 0 ] || [ "$build_only" = 1 ] || { echo "fuzzing skipped (0 seconds)"; exit 0; }
dir="$root/build-fuzz"
cmake -S "$root" -B "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSEL_BUILD_FUZZ=ON -DTESSEL_BUILD_TESTS=OFF \
  -DTESSEL_BUILD_BENCH=OFF >/dev/null
# Only the fuzz targets (and what they link): the rest of the tree is built
# and tested by the other builds of the test command.
targets=$(cmake --build "$dir" --target help | sed -n 's/^\.\.\. \(fuzz_[A-Za-z0-9_]*\).*/\1/p' |
  grep -v '_corpus$' || true)
[ -n "$targets" ] || { echo "no fuzz targets"; exit 0; }
cmake --build "$dir" -j"$(nproc)" --target $targets
[ "$build_only" = 0 ] || exit 0

logs="$dir/fuzz-logs"
artifacts="$dir/fuzz-artifacts"
mkdir -p "$logs"

# run_one NAME: one fuzzing run; its exit status goes to NAME.rc, the
# seconds it took to NAME.time.
run_one() {
  local name=$1 work="$dir/corpus/$1" art="$artifacts/$1/" began=$SECONDS
  mkdir -p "$work" "$art"
  if [ -d "$root/fuzz/corpus/$name" ]; then
    cp -n "$root/fuzz/corpus/$name"/* "$work"/ 2>/dev/null || true
  fi
  local rc=0
  "$dir/bin/fuzz_$name" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$art" "$work" >"$logs/$name.log" 2>&1 || rc=$?
  echo "$((SECONDS - began))" >"$logs/$name.time"
  echo "$rc" >"$logs/$name.rc"
}

names=()
for target in $targets; do names+=("${target#fuzz_}"); done
echo "== fuzz ${#names[@]} targets for ${seconds}s each, $jobs at a time"
start=$SECONDS
running=0
for name in "${names[@]}"; do
  rm -f "$logs/$name.log" "$logs/$name.rc" "$logs/$name.time"
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$name" &
  running=$((running + 1))
done
wait || true

# final_stat NAME KEY: a value of -print_final_stats, or "?".
final_stat() {
  sed -n "s/^stat::$2: *\([0-9]*\).*/\1/p" "$logs/$1.log" | tail -n 1 | grep . || echo "?"
}

failed=0
for name in "${names[@]}"; do
  log="$logs/$name.log"
  rc=$(cat "$logs/$name.rc" 2>/dev/null || echo "?")
  runs=$(final_stat "$name" number_of_executed_units)
  rss=$(final_stat "$name" peak_rss_mb)
  took=$(cat "$logs/$name.time" 2>/dev/null || echo "?")
  files=$(find "$dir/corpus/$name" -type f | wc -l)
  if [ "$rc" = 0 ]; then
    outcome="no crash"
  else
    outcome="FAILED (exit $rc)"
    failed=1
  fi
  echo "fuzz $name: $runs executions in $took s, peak RSS $rss MB," \
    "corpus $files files, $outcome"
  if [ "$rc" != 0 ]; then
    echo "---- end of $log"
    tail -n 40 "$log"
    input=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    echo "---- input that failed: ${input:-none written (see the log)}"
  fi
done
echo "== fuzz done in $((SECONDS - start)) s"
exit "$failed"
