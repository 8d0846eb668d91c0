#!/bin/sh
# Draws every picture and the shutter sound of the compiled-in resources
# into resources/ (or the folder given). The output depends only on this
# generator and the toolkit's rasteriser, so running it again gives the
# same files; they are committed, and the product's build never runs it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../resources}
build=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-artwork.XXXXXX")
trap 'rm -rf "$build"' EXIT
cmake -S "$here/artwork" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" >/dev/null
QT_QPA_PLATFORM=offscreen "$build/kelvo-artwork" "$out"
