#!/bin/sh
# Installs a build into a temporary prefix and checks that a Linux desktop
# finds the programs, the menu entry and the icons there.
# Usage: check-install.sh BUILD-FOLDER
set -eu
build=$1
dest=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-install.XXXXXX")
trap 'rm -rf "$dest"' EXIT
cmake --install "$build" --prefix "$dest/usr" >/dev/null
fail() { echo "check-install: $*" >&2; exit 1; }
for program in kelvo kelvo-engine kelvo-server; do
    [ -x "$dest/usr/bin/$program" ] || fail "bin/$program is not installed"
done
entry="$dest/usr/share/applications/kelvo.desktop"
[ -f "$entry" ] || fail "no desktop entry"
grep -qx 'Exec=kelvo' "$entry" || fail "the desktop entry does not start kelvo"
grep -qx 'Icon=kelvo' "$entry" || fail "the desktop entry names no icon kelvo"
for size in 48x48 128x128; do
    [ -f "$dest/usr/share/icons/hicolor/$size/apps/kelvo.png" ] || fail "no $size icon"
done
if command -v desktop-file-validate >/dev/null 2>&1; then
    desktop-file-validate "$entry" || fail "the desktop entry is not valid"
fi
echo "check-install: installed and complete"
