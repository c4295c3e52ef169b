#!/usr/bin/env bash
# The demo: builds what it needs, registers the server and the simulation
# driver into a registry under the build folder, and runs the scripted tour.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
dir="$root/build"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$(nproc)" --target tessel
export TESSEL_REGISTRY="$dir/demo-registry.reg"
shopt -s nullglob
libs=("$dir"/lib/libtesselhalde.so "$dir"/lib/libtessel-simdriver.so)
if [ ! -e "${libs[0]}" ] || [ ! -e "${libs[1]}" ] || ! "$dir/bin/tessel" demo --help >/dev/null 2>&1; then
  echo "Tessel demo: nothing to show yet (the server, the simulation driver and the tour land in later work)."
  exit 0
fi
"$dir/bin/tessel" register "${libs[@]}"
exec "$dir/bin/tessel" demo
