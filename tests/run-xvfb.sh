#!/bin/sh
# Runs one test program on an X server of its own, through run-isolated.sh,
# for tests whose windows must be real (focus, grabs, screenshots). The
# server picks a free display itself, so tests can run side by side.
set -u
here=$(dirname "$0")
dir=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-xvfb.XXXXXX")
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/xvfb.log" &
xpid=$!
# The server goes with this script however it ends, a time-out's signal too.
trap 'kill "$xpid" 2>/dev/null; rm -rf "$dir"' EXIT
trap 'exit 143' TERM INT
tries=0
while [ ! -s "$dir/display" ] && [ $tries -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
if [ ! -s "$dir/display" ]; then
    echo "run-xvfb: the X server did not start:" >&2
    cat "$dir/xvfb.log" >&2
    exit 1
fi
display=$(tr -d '\n' < "$dir/display")
DISPLAY=":$display" QT_QPA_PLATFORM=xcb sh "$here/run-isolated.sh" "$@"
exit $?
