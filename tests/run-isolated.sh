#!/bin/sh
# Runs one test program with a fresh home, configuration, data and platform
# folder, so no test can touch a real profile or see another test's state.
set -u
base=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-test.XXXXXX")
mkdir -p "$base/home" "$base/config" "$base/data" "$base/cache" "$base/platform" "$base/runtime"
chmod 700 "$base/runtime"
# The fonts the dialogs name map to the installed CJK font.
mkdir -p "$base/config/fontconfig"
cp "$(dirname "$0")/../tools/fontconfig/kelvo-fonts.conf" "$base/config/fontconfig/fonts.conf"
HOME="$base/home" \
XDG_CONFIG_HOME="$base/config" \
XDG_DATA_HOME="$base/data" \
XDG_CACHE_HOME="$base/cache" \
XDG_RUNTIME_DIR="$base/runtime" \
KELVO_PLATFORM_ROOT="$base/platform" \
KELVO_LAN_BROADCAST="127.255.255.255" \
QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" \
    "$@"
rc=$?
rm -rf "$base"
exit $rc
