#!/bin/sh
# Sets up the machine, builds Kelvo and runs it against the bundled
# reference server on this machine.
# Usage: tools/run.sh [build-folder]   (default: build)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build"}

sh "$here/tools/setup.sh"
generator=""
if command -v ninja >/dev/null 2>&1; then
    generator="-G Ninja"
fi
# shellcheck disable=SC2086
cmake -S "$here" -B "$build" $generator -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_BENCH=OFF
cmake --build "$build" --parallel "$(nproc 2>/dev/null || echo 2)"

bin="$build/bin"
data="${KELVO_SERVER_DATA:-$HOME/.local/share/kelvo-server}"
if [ ! -x "$bin/kelvo-server" ]; then
    echo "run: kelvo-server is not built yet; only the libraries exist so far."
    exit 0
fi

mkdir -p "$data"
"$bin/kelvo-server" --data "$data" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null' EXIT INT TERM
sleep 1

if [ ! -x "$bin/kelvo" ]; then
    echo "run: the desktop client is not built yet; kelvo-server runs (pid $server, data in $data)."
    echo "run: press Ctrl+C to stop it."
    wait "$server"
    exit 0
fi

# Point the client at the bundled server and trust its private CA. The LAN
# broadcast stays on this machine.
cat > "$bin/kelvoserver.ini" <<INI
[config]
ip=127.0.0.1
ca_file=$data/ca.pem
lan_broadcast=127.255.255.255
INI
"$bin/kelvo"
