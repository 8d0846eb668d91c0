#!/bin/sh
# Builds and runs the files-table benchmark in throw-away folders.
# Usage: sh bench/store/run.sh [build folder] [rows]
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
rows=${2:-100000}
cmake --build "$build" --target bench_store_files >/dev/null
# run-isolated.sh gives fresh settings and data folders; the run is bounded.
KELVO_LAN_BROADCAST=127.255.255.255 timeout 900 sh "$here/tests/run-isolated.sh" "$build/bin/bench_store_files" "$rows"
