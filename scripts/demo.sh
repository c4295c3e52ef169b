#!/usr/bin/env bash
# The demo: builds what it needs (the `tessel` command, the server module and
# the simulation driver), registers the server and the driver into a
# registry under the build folder, and runs the scripted tour (about 15 s).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
dir="$root/build"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$(nproc)" --target tessel tesselhalde tessel-simdriver
export TESSEL_REGISTRY="$dir/demo-registry.reg"
"$dir/bin/tessel" register "$dir/lib/libtesselhalde.so" "$dir/lib/libtessel-simdriver.so"
exec "$dir/bin/tessel" demo
