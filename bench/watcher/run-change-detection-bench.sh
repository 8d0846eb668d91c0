#!/bin/sh
# Start-up scan of a tree of FILES files (default 100000) with an empty and
# with a full files table, against `find DIR -printf '%p %T@ %s\n'` on the
# same tree in the same run, then the watcher's memory over rounds of changes.
# Usage: sh bench/watcher/run-change-detection-bench.sh BUILD-FOLDER [FILES]
set -eu
build=${1:?build folder}
files=${2:-100000}
limit=900

cmake --build "$build" --target bench_change_detection >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/home" "$work/config" "$work/data" "$work/cache" "$work/platform"

HOME="$work/home" \
XDG_CONFIG_HOME="$work/config" \
XDG_DATA_HOME="$work/data" \
XDG_CACHE_HOME="$work/cache" \
KELVO_PLATFORM_ROOT="$work/platform" \
KELVO_LAN_BROADCAST=127.255.255.255 \
QT_QPA_PLATFORM=offscreen \
    timeout $limit "$build/bin/bench_change_detection" "$work" "$files"
