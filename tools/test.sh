#!/bin/sh
# Sets up the machine, builds everything and runs the whole test suite.
# Usage: tools/test.sh [build-folder]   (default: build)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build"}

sh "$here/tools/setup.sh"

# clang builds the fuzz targets as well; g++ builds everything else just as well.
if command -v clang++ >/dev/null 2>&1; then
    export CC=clang CXX=clang++
fi
generator=""
if command -v ninja >/dev/null 2>&1; then
    generator="-G Ninja"
fi
# shellcheck disable=SC2086
cmake -S "$here" -B "$build" $generator -DKELVO_WERROR=ON
jobs=$(nproc 2>/dev/null || echo 2)
cmake --build "$build" --parallel "$jobs"
cd "$build"
ctest --output-on-failure --parallel "$jobs"
