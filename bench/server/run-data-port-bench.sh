#!/bin/sh
# Data-port upload and download of a 1 GiB file on loopback against a raw
# loopback copy (socat, file to socket to file) measured in the same run.
# Usage: sh bench/server/run-data-port-bench.sh BUILD-FOLDER [MiB [RUNS]]
# The files go below $TMPDIR (default /tmp); TMPDIR=/dev/shm takes the disk
# out of the measurement.
set -eu
build=${1:?build folder}
mib=${2:-1024}
runs=${3:-3}
export KELVO_LAN_BROADCAST=127.255.255.255
limit=300

cmake --build "$build" --target bench_data_port >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/source"
sync

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

now() { date +%s.%N; }

# Raw copy: the receiver writes the file, as the data port does; both ends
# move 1 MiB blocks so the baseline is what loopback and the disk allow.
raw_copy() {
    port=$(free_port)
    rm -f "$work/raw"
    timeout $limit socat -u -b 1048576 "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" "CREATE:$work/raw" &
    receiver=$!
    tries=0
    until ss -Hltn "sport = :$port" | grep -q LISTEN; do
        tries=$((tries + 1)); [ $tries -lt 100 ] || exit 1; sleep 0.05
    done
    start=$(now)
    timeout $limit socat -u -b 1048576 "OPEN:$work/source" "TCP:127.0.0.1:$port"
    wait $receiver
    end=$(now)
    sync "$work/raw"
    synced=$(now)
    echo "$(echo "$end - $start" | bc -l) $(echo "$synced - $start" | bc -l)"
}

min() { echo "if ($1 < $2) $1 else $2" | bc -l; }

# Best of several runs each, alternating, so a burst of disk write-back or
# another process on this machine does not decide the ratio.
raw=""; durable=""; up=""; down=""
for run in $(seq "$runs"); do
    times=$(raw_copy)
    seconds=${times% *}
    synced=${times#* }
    durable=${durable:-$synced}; durable=$(min "$durable" "$synced")
    cmp -s "$work/source" "$work/raw" || { echo "raw copy differs" >&2; exit 1; }
    rm -f "$work/raw"
    raw=${raw:-$seconds}; raw=$(min "$raw" "$seconds")
    rm -rf "$work/port"; mkdir "$work/port"
    result=$(timeout $limit "$build/bin/bench_data_port" "$work/source" "$work/port" 2>/dev/null)
    u=$(echo "$result" | sed -n 's/.*upload_seconds=\([0-9.]*\).*/\1/p')
    d=$(echo "$result" | sed -n 's/.*download_seconds=\([0-9.]*\).*/\1/p')
    [ -n "$u" ] && [ -n "$d" ] || { echo "data-port run failed" >&2; exit 1; }
    up=${up:-$u}; up=$(min "$up" "$u")
    down=${down:-$d}; down=$(min "$down" "$d")
    rm -rf "$work/port"
done

rate() { echo "scale=0; $mib / $1" | bc -l; }
ratio() { printf %.2f "$(echo "$raw / $1" | bc -l)"; }
durable_ratio() { printf %.2f "$(echo "$durable / $1" | bc -l)"; }
echo "| transfer | seconds | MiB/s | ratio to raw copy | ratio to raw copy + fsync |"
echo "|---|---|---|---|---|"
echo "| raw loopback copy (socat, 1 MiB blocks) | $(printf %.3f "$raw") | $(rate "$raw") | 1.00 | |"
echo "| raw loopback copy, then fsync of the file | $(printf %.3f "$durable") | $(rate "$durable") | | 1.00 |"
echo "| data-port upload (SHA-1 verified, synced, renamed) | $(printf %.3f "$up") | $(rate "$up") | $(ratio "$up") | $(durable_ratio "$up") |"
echo "| data-port download | $(printf %.3f "$down") | $(rate "$down") | $(ratio "$down") | |"
