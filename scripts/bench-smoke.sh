#!/usr/bin/env bash
# Runs every benchmark program of a build once, in the smoke mode of
# bench/smoke.h (one iteration per benchmark), so that a benchmark that no
# longer builds, crashes or reports an error fails the test command.  Not a
# measurement: the figures are thrown away.
#
#   scripts/bench-smoke.sh BUILD_DIR
#
# Without TESSEL_REQUIRE_MODBUS_SERVER=1 the Modbus benchmark may report a
# missing test server (python3-pymodbus) without failing.
set -euo pipefail
dir=${1:?usage: bench-smoke.sh BUILD_DIR}
bin="$dir/bin"
shopt -s nullglob
programs=("$bin"/bench_*)
if [ ${#programs[@]} -eq 0 ]; then
  echo "bench-smoke: no benchmark programs in $bin" >&2
  exit 1
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failed=0
for p in "${programs[@]}"; do
  name=${p##*/}
  start=$SECONDS
  if ! TESSEL_BENCH_SMOKE=1 "$p" --benchmark_min_time=0.000000001 --benchmark_format=json >"$out" 2>&1; then
    echo "== bench-smoke: $name FAILED (exit status)"; tail -20 "$out"; failed=1; continue
  fi
  if grep -q '"error_occurred": true' "$out"; then
    if [ "$name" = bench_modbus_scan ] && [ "${TESSEL_REQUIRE_MODBUS_SERVER:-0}" != 1 ]; then
      echo "== bench-smoke: $name reported errors (no Modbus test server?), not required"
      continue
    fi
    echo "== bench-smoke: $name FAILED"; grep -A1 '"error_occurred": true' "$out" | head -20; failed=1; continue
  fi
  echo "== bench-smoke: $name ok ($((SECONDS - start)) s)"
done
# The OPC UA gateway's benchmark is a node program beside the others.
if [ -e "$dir/lib/tessel_ua.node" ]; then
  root=$(cd "$(dirname "$0")/.." && pwd)
  start=$SECONDS
  if TESSEL_UA_ADDON="$(cd "$dir/lib" && pwd)/tessel_ua.node" TESSEL_BIN_DIR="$(cd "$bin" && pwd)" \
     TESSEL_LIB_DIR="$(cd "$dir/lib" && pwd)" node "$root/gateways/ua/bench/bench.js" --smoke >"$out" 2>&1; then
    echo "== bench-smoke: tessel-ua bench.js ok ($((SECONDS - start)) s)"
  else
    echo "== bench-smoke: tessel-ua bench.js FAILED"; tail -20 "$out"; failed=1
  fi
  # The runtime's benchmark (tesseld's devices and faces) on the same addon.
  start=$SECONDS
  if TESSEL_UA_ADDON="$(cd "$dir/lib" && pwd)/tessel_ua.node" TESSEL_BIN_DIR="$(cd "$bin" && pwd)" \
     TESSEL_LIB_DIR="$(cd "$dir/lib" && pwd)" node "$root/daemon/bench/runtime_bench.js" --smoke >"$out" 2>&1; then
    echo "== bench-smoke: tesseld runtime_bench.js ok ($((SECONDS - start)) s)"
  else
    echo "== bench-smoke: tesseld runtime_bench.js FAILED"; tail -20 "$out"; failed=1
  fi
fi
exit $failed
