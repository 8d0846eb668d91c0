#!/bin/sh
# The client's uploader and downloader against the service's data port, the
# existing 4 MiB-block data-port client against the same server code, a LAN
# transfer between two client ends, and socat copying the same file over
# loopback, all in one run; then the bandwidth limits' accuracy.
# Usage: sh bench/transfer/run-transfer-bench.sh BUILD-FOLDER [MiB]
set -eu
build=${1:?build folder}
mib=${2:-1024}
export KELVO_LAN_BROADCAST=127.255.255.255
limit=300

cmake --build "$build" --target bench_transfer bench_data_port >/dev/null
bin="$build/bin"
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-transfer-bench.XXXXXX")
pids=""
cleanup() {
    for p in $pids; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM
mkdir -p "$work/src" "$work/data" "$work/lan" "$work/client" "$work/port"
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/src/source"
sync
sha1=$("$bin/bench_transfer" sha1 "$work/src/source")

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
now() { date +%s.%N; }

# Baseline: socat from file to socket to file, 1 MiB blocks.
port=$(free_port)
timeout $limit socat -u -b 1048576 "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr" "CREATE:$work/raw" &
receiver=$!
tries=0
until ss -Hltn "sport = :$port" | grep -q LISTEN; do
    tries=$((tries + 1)); [ $tries -lt 100 ] || exit 1; sleep 0.05
done
start=$(now)
timeout $limit socat -u -b 1048576 "OPEN:$work/src/source" "TCP:127.0.0.1:$port"
wait $receiver
raw=$(echo "$(now) - $start" | bc -l)
cmp -s "$work/src/source" "$work/raw" || { echo "raw copy differs" >&2; exit 1; }
rm -f "$work/raw"

# The existing data-port client, 4 MiB blocks, against the data server code in its own process.
result=$(timeout $limit "$bin/bench_data_port" "$work/src/source" "$work/port")
block_up=$(echo "$result" | sed -n 's/.*upload_seconds=\([0-9.]*\).*/\1/p')
block_down=$(echo "$result" | sed -n 's/.*download_seconds=\([0-9.]*\).*/\1/p')
rm -rf "$work/port"

# Each server end runs in a process of its own and serves until its control pipe closes.
mkfifo "$work/data.ctl" "$work/lan.ctl"
XDG_CONFIG_HOME="$work/data/config" timeout $limit "$bin/bench_transfer" data-server "$work/data" <"$work/data.ctl" >"$work/data.out" &
pids="$pids $!"
exec 3>"$work/data.ctl"
XDG_CONFIG_HOME="$work/lan/config" timeout $limit "$bin/bench_transfer" lan-server "$work/src/source" "$sha1" <"$work/lan.ctl" >"$work/lan.out" &
pids="$pids $!"
exec 4>"$work/lan.ctl"
for f in data lan; do
    tries=0
    until grep -q '^port=' "$work/$f.out"; do
        tries=$((tries + 1)); [ $tries -lt 200 ] || { echo "$f server did not start" >&2; exit 1; }; sleep 0.05
    done
done
data_port=$(sed -n 's/^port=//p' "$work/data.out")
lan_port=$(sed -n 's/^port=//p' "$work/lan.out")

result=$(XDG_CONFIG_HOME="$work/client/config" timeout $limit "$bin/bench_transfer" client "$work/src/source" "$work/client" "$data_port" "$lan_port" "$sha1")
up=$(echo "$result" | sed -n 's/.*upload_seconds=\([0-9.]*\).*/\1/p')
down=$(echo "$result" | sed -n 's/.*download_seconds=\([0-9.]*\).*/\1/p')
lan=$(echo "$result" | sed -n 's/.*lan_seconds=\([0-9.]*\).*/\1/p')
client_rss=$(echo "$result" | sed -n 's/.*client_rss_kib=\([0-9]*\).*/\1/p')
limits=$(XDG_CONFIG_HOME="$work/client/config" timeout $limit "$bin/bench_transfer" limits "$work/src/source" "$work/client" "$data_port")

exec 3>&- 4>&-
wait
server_rss=$(sed -n 's/^server_rss_kib=//p' "$work/data.out")
lan_rss=$(sed -n 's/^lan_server_rss_kib=//p' "$work/lan.out")

rate() { echo "scale=0; $mib / $1" | bc -l; }
fmt() { printf %.2f "$1"; }
echo "| transfer | seconds | MiB/s | ratio |"
echo "|---|---|---|---|"
echo "| socat over loopback (1 MiB blocks) | $(printf %.3f "$raw") | $(rate "$raw") | 1.00 to itself |"
echo "| bench_data_port upload (4 MiB blocks) | $(printf %.3f "$block_up") | $(rate "$block_up") | 1.00 to itself |"
echo "| SyncUploader (5000-byte slices) | $(printf %.3f "$up") | $(rate "$up") | time $(fmt "$(echo "$up / $block_up" | bc -l)") x the block client's |"
echo "| bench_data_port download (4 MiB blocks) | $(printf %.3f "$block_down") | $(rate "$block_down") | 1.00 to itself |"
echo "| SyncDownloader, data port (5000-byte slices) | $(printf %.3f "$down") | $(rate "$down") | time $(fmt "$(echo "$down / $block_down" | bc -l)") x the block client's |"
echo "| LAN: LanTcpServer to SyncDownloader | $(printf %.3f "$lan") | $(rate "$lan") | $(fmt "$(echo "$raw / $lan" | bc -l)") of socat's speed |"
echo
echo "| end | peak resident memory |"
echo "|---|---|"
echo "| client (uploader, downloader, LAN requester) | $((client_rss / 1024)) MiB |"
echo "| data server | $((server_rss / 1024)) MiB |"
echo "| LAN transfer server | $((lan_rss / 1024)) MiB |"
echo
echo "| limit | upload achieved / asked | download achieved / asked |"
echo "|---|---|---|"
echo "$limits" | while read -r line; do
    l=$(echo "$line" | sed -n 's/.*limit=\([0-9]*\).*/\1/p')
    u=$(echo "$line" | sed -n 's/.*upload_ratio=\([0-9.]*\).*/\1/p')
    d=$(echo "$line" | sed -n 's/.*download_ratio=\([0-9.]*\).*/\1/p')
    echo "| $l B/s | $u | $d |"
done
