#!/usr/bin/env bash
# Starts tesseld, the runtime of many devices: builds what it needs (the
# `tessel` command, the server module and every driver component, the UA
# gateway's addon and npm packages), registers the components into the
# demo's registry under the build folder and runs
#   build/bin/tesseld [OPTIONS...]
# Without --config it runs the embedded default: two simulated devices
# (Sim1, Sim2) served over OPC UA on opc.tcp://127.0.0.1:4840; Ctrl-C
# stops it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/gateways/ua/check-node.sh"
dir="$root/build"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$(nproc)" --target tessel-components tessel_ua_addon >&2
export TESSEL_REGISTRY="${TESSEL_REGISTRY:-$dir/demo-registry.reg}"
# components.txt lists the component files the build made, one a line.
mapfile -t components <"$dir/components.txt"
"$dir/bin/tessel" register "${components[@]}" >/dev/null
exec "$dir/bin/tesseld" "$@"
