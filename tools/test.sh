#!/bin/sh
# Sets up the machine, builds everything with the tests and runs the whole
# test suite. Fails when the suite fails or when it finds no test at all.
# Usage: tools/test.sh [build-folder]   (default: build/test)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build/test"}

sh "$here/tools/setup.sh"
. "$here/tools/configure.sh"
# Every option is given, so nothing cached by an earlier configure counts.
kelvo_configure "$build" \
    -DKELVO_BUILD_TESTS=ON -DKELVO_BUILD_FUZZ=ON -DKELVO_BUILD_BENCH=ON \
    -DKELVO_BUILD_SERVER=ON -DKELVO_BUILD_GUI=ON \
    -DKELVO_WERROR=ON -DKELVO_ASSERTS=ON
jobs=$(nproc 2>/dev/null || echo 2)
cmake --build "$build" --parallel "$jobs"
cd "$build"
ctest --output-on-failure --parallel "$jobs" --no-tests=error
