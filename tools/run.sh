#!/bin/sh
# Sets up the machine, builds Kelvo and runs it against the bundled
# reference server on this machine. Stop it with Ctrl+C or SIGTERM.
# Usage: tools/run.sh [build-folder]   (default: build/run)
# KELVO_SERVER_DATA names the server's data folder
# (default: ~/.local/share/kelvo-server); KELVO_SERVER_CONFIG a settings
# file for it (its ports, for instance). KELVO_RUN_NO_BUILD=1 skips the
# set-up and the build and runs the programs already in the build folder.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$here/build/run"}
# How long the server may take to listen (its first start makes keys).
start_limit=60

if [ "${KELVO_RUN_NO_BUILD:-0}" != 1 ]; then
    sh "$here/tools/setup.sh"
    . "$here/tools/configure.sh"
    kelvo_configure "$build" \
        -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_FUZZ=OFF -DKELVO_BUILD_BENCH=OFF \
        -DKELVO_BUILD_SERVER=ON -DKELVO_BUILD_GUI=ON
    cmake --build "$build" --parallel "$(nproc 2>/dev/null || echo 2)"
fi

bin="$build/bin"
data="${KELVO_SERVER_DATA:-$HOME/.local/share/kelvo-server}"
ports="$data/ports.ini"
log="$build/kelvo-server.log"

stamp() { date -r "$1" +%s%N 2>/dev/null || echo 0; }
port_of() { sed -n "s/^$1=//p" "$ports" 2>/dev/null; }

# A ports file left by an earlier service is not proof that ours listens;
# only a new one is.
old_ports=$(stamp "$ports")
# The service and the client run in sessions of their own, so Ctrl+C reaches
# this script alone, which then stops the client and the service in turn:
# a service that ended meanwhile really ended by itself.
if [ -n "${KELVO_SERVER_CONFIG:-}" ]; then
    setsid "$bin/kelvo-server" --data "$data" --config "$KELVO_SERVER_CONFIG" 2>"$log" &
else
    setsid "$bin/kelvo-server" --data "$data" 2>"$log" &
fi
server=$!
interrupted=0
trap 'interrupted=1' INT TERM HUP

waited=0
while [ "$(stamp "$ports")" = "$old_ports" ] || [ "$(stamp "$ports")" = 0 ]; do
    if ! kill -0 "$server" 2>/dev/null; then
        rc=0
        wait "$server" || rc=$?
        cat "$log" >&2
        echo "run: kelvo-server did not start (exit status $rc)." >&2
        if grep -q "already in use" "$log"; then
            echo "run: a port it needs is taken by another program: the API server uses 8443," >&2
            echo "run: the web pages 8080 and the data port 10087 unless its settings say otherwise." >&2
            if command -v ss >/dev/null 2>&1; then
                for port in 8443 8080 10087; do
                    if ss -Hltn "sport = :$port" | grep -q .; then
                        echo "run: port $port is in use." >&2
                    fi
                done
            fi
        fi
        exit 1
    fi
    if [ "$interrupted" = 1 ] || [ "$waited" -ge $((start_limit * 10)) ]; then
        kill -TERM "$server" 2>/dev/null || true
        wait "$server" || true
        cat "$log" >&2
        [ "$interrupted" = 1 ] && exit 0
        echo "run: kelvo-server did not listen within $start_limit s; stopped it." >&2
        exit 1
    fi
    sleep 0.1 || true
    waited=$((waited + 1))
done

# Point the client at the bundled server and trust its private CA. The LAN
# broadcast stays on this machine.
cat > "$bin/kelvoserver.ini" <<INI
[config]
ip=127.0.0.1
api_port=$(port_of api)
data_port=$(port_of data)
web_host=127.0.0.1:$(port_of web)
download_host=127.0.0.1:$(port_of web)
ca_file=$data/ca.pem
lan_broadcast=127.255.255.255
INI

cat <<EOT
run: kelvo-server runs (pid $server): API on 127.0.0.1:$(port_of api) (TLS), data port $(port_of data), web pages http://127.0.0.1:$(port_of web)/
run: programs:      $bin
run: data folder:   $data
run: CA file:       $data/ca.pem
run: client settings: $bin/kelvoserver.ini
run: server log:    $log
EOT

# Every client this script starts keeps the LAN broadcast on this machine.
KELVO_LAN_BROADCAST=127.255.255.255
export KELVO_LAN_BROADCAST
# The client starts a new copy of itself after a refused login or a relink,
# and that copy is no child of this script; the mark in the environment of
# every copy that this run started finds it.
run_mark="$$-$(date +%s%N)"
client=""
client_child=0
client_program=""
# A running copy of the client that carries this run's mark, other than $client.
marked_copy() {
    for environ in $(grep -lzx "KELVO_RUN_MARK=$run_mark" /proc/[0-9]*/environ 2>/dev/null); do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        if [ "$pid" != "$client" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$client_program" ]; then
            echo "$pid"
            return 0
        fi
    done
    return 1
}
# Ends the copy of the client that runs, and one it may have started just
# now; each gets SIGTERM and 10 s to end before SIGKILL.
stop_client() {
    [ -n "$client" ] || client=$(marked_copy) || client=""
    copies=0
    while [ -n "$client" ] && [ "$copies" -lt 5 ]; do
        copies=$((copies + 1))
        if kill -TERM "$client" 2>/dev/null; then
            waited=0
            while kill -0 "$client" 2>/dev/null && [ "$waited" -lt 100 ]; do
                sleep 0.1 || true
                waited=$((waited + 1))
            done
            kill -KILL "$client" 2>/dev/null && echo "run: the client did not end within 10 s; killed it." >&2
        fi
        [ "$client_child" = 1 ] && { wait "$client" 2>/dev/null || true; }
        client_child=0
        client=$(marked_copy) || client=""
    done
}
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "run: starting the desktop client; its icon is in the notification area, and on"
    echo "run: a first start its wizard makes an account on this service and picks the folder."
    client_program=$(readlink -f "$bin/kelvo")
    KELVO_RUN_MARK=$run_mark setsid "$bin/kelvo" &
    client=$!
    client_child=1
    client_started=$(date +%s)
    echo "run: kelvo runs (pid $client)."
else
    # No display: the engine syncs ~/Kelvo for an account of the local user,
    # made on the first run with a generated password kept beside the data.
    account_file="$data/local-account"
    user=$(id -un | tr 'A-Z' 'a-z' | tr -cd 'a-z0-9_-' | cut -c1-12)
    [ ${#user} -lt 6 ] && user=$(printf '%s-local' "$user" | cut -c1-12)
    if [ ! -s "$account_file" ]; then
        password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
        if ! printf '%s\n' "$password" | "$bin/kelvo-server" --data "$data" create-account "$user" "$user@localhost.localdomain" >/dev/null; then
            echo "run: could not make the account $user (see the lines above); make one with create-account and start again." >&2
            kill -TERM "$server" 2>/dev/null; wait "$server" || true
            exit 1
        fi
        (umask 077 && printf '%s\n%s\n' "$user" "$password" > "$account_file")
        echo "run: made the account $user on this service; its password, shown only now, is: $password"
        echo "run: (kept in $account_file, readable by you alone)"
    fi
    user=$(sed -n 1p "$account_file")
    # Its diagnostics go to a file, so the terminal shows only what it does.
    engine_log="$(dirname "$log")/kelvo-engine.log"
    echo "run: no display: kelvo-engine syncs ~/Kelvo as $user and prints what it does"
    echo "run: (its diagnostics go to $engine_log):"
    client_program=$(readlink -f "$bin/kelvo-engine")
    sed -n 2p "$account_file" | KELVO_RUN_MARK=$run_mark setsid "$bin/kelvo-engine" --config "$bin/kelvoserver.ini" \
        --folder "$HOME/Kelvo" --user "$user" --password-stdin 2>"$engine_log" &
    client=$!
    client_child=1
    client_started=$(date +%s)
    cat <<EOT
run: to see the desktop client instead, give it a virtual display with a tray host
run: (stop this first, as both use the same client database):
run:     mkdir -p ~/.cache/kelvo-display
run:     Xvfb :99 -screen 0 1280x1024x24 -nolisten tcp -fbdir ~/.cache/kelvo-display & sleep 1; DISPLAY=:99 trayer &
run:     DISPLAY=:99 sh tools/run.sh
run: and take a screenshot of that display from the screen Xvfb keeps in that folder
run: (xwd -root would show message boxes black); it goes to ~/kelvo-desktop.png:
run:     xwdtopnm ~/.cache/kelvo-display/Xvfb_screen0 | pnmtopng > ~/kelvo-desktop.png
EOT
fi
echo "run: press Ctrl+C to stop."

# Until the user stops us, or the server (or the client) ends by itself.
# Ctrl+C also ends the sleep of the moment; that must not end the script.
rc=0
while [ "$interrupted" = 0 ]; do
    if ! kill -0 "$server" 2>/dev/null; then
        wait "$server" || rc=$?
        stop_client
        echo "run: kelvo-server ended by itself (exit status $rc); see $log" >&2
        [ "$rc" = 0 ] && rc=1
        exit "$rc"
    fi
    if [ -n "$client" ] && ! kill -0 "$client" 2>/dev/null; then
        rc=0
        [ "$client_child" = 1 ] && { wait "$client" || rc=$?; }
        client_child=0
        # A copy that starts its successor starts it before it ends.
        next=""
        tries=0
        while [ -z "$next" ] && [ "$tries" -lt 10 ] && [ "$interrupted" = 0 ]; do
            next=$(marked_copy) || { sleep 0.2 || true; tries=$((tries + 1)); }
        done
        if [ -n "$next" ]; then
            echo "run: the client started a new copy of itself (pid $next); the service stays up."
            client=$next
            continue
        fi
        client=""
        echo "run: the client ended (exit status $rc)"
        if [ "$rc" = 0 ] && [ $(($(date +%s) - client_started)) -lt 5 ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
            echo "run: a copy of kelvo that ends at once has found another copy of yours running;" >&2
            echo "run: end that one (its menu's exit entry) and start again." >&2
        fi
        break
    fi
    sleep 0.2 || true
done

stop_client
kill -TERM "$server" 2>/dev/null || true
status=0
wait "$server" || status=$?
if [ "$status" != 0 ]; then
    echo "run: kelvo-server did not stop cleanly (exit status $status); see $log" >&2
    exit "$status"
fi
echo "run: stopped."
exit "$rc"
