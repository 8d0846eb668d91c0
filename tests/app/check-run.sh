#!/bin/sh
# Runs tools/run.sh on the programs of a build as a user runs it in a
# terminal, and ends it as Ctrl+C does: SIGINT to its whole process group.
# Without a display (kelvo-engine) and, when DISPLAY is set, with one
# (kelvo): the run ends with status 0 and leaves nothing running. With a
# display, a login that the service refuses makes the client start a new
# copy of itself; the run and the service go on, and Ctrl+C ends that copy.
# Usage: check-run.sh BUILD-FOLDER
set -eu
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-run.XXXXXX")
run=""
fail() {
    echo "check-run: $*" >&2
    [ -f "$work/run.log" ] && sed 's/^/check-run:   /' "$work/run.log" >&2
    exit 1
}
# Copies of the programs, so the settings that run.sh writes beside them
# reach no other test; their paths tell this run's processes from any other.
mkdir -p "$work/build/bin" "$work/data"
chmod 700 "$work/data"
for program in kelvo kelvo-engine kelvo-server; do
    cp "$build/bin/$program" "$work/build/bin/"
done
ours() {
    for exe in /proc/[0-9]*/exe; do
        case "$(readlink "$exe" 2>/dev/null)" in
        "$work"/build/bin/*) pid=${exe#/proc/}; echo "${pid%/exe}" ;;
        esac
    done
}
cleanup() {
    [ -n "$run" ] && kill -TERM "-$run" 2>/dev/null
    for pid in $(ours); do kill -KILL "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' INT TERM
printf '[server]\napi_port=0\nweb_port=0\ndata_port=0\nplain_port=0\npassword_iterations=1000\n' > "$work/server.ini"

# $1 pattern, $2 seconds: waits for a line of the run's output.
wait_for() {
    waited=0
    until grep -q "$1" "$work/run.log"; do
        kill -0 "$run" 2>/dev/null || fail "run.sh ended before it printed '$1'"
        [ "$waited" -lt $(($2 * 10)) ] || fail "run.sh did not print '$1' within $2 s"
        sleep 0.1
        waited=$((waited + 1))
    done
}
start_run() {
    : > "$work/run.log"
    KELVO_RUN_NO_BUILD=1 KELVO_SERVER_DATA="$work/data" KELVO_SERVER_CONFIG="$work/server.ini" \
        setsid env --default-signal=INT sh "$source_dir/tools/run.sh" "$work/build" >"$work/run.log" 2>&1 </dev/null &
    # A command started in the background by a script ignores SIGINT, and so
    # would run.sh; in a terminal it does not.
    run=$!
    # setsid runs in place (its caller leads no group), so the run leads a group of its own.
    waited=0
    until [ "$(sed 's/.*) //' "/proc/$run/stat" 2>/dev/null | cut -d' ' -f3)" = "$run" ]; do
        [ "$waited" -lt 50 ] || fail "run.sh does not lead a process group"
        sleep 0.1
        waited=$((waited + 1))
    done
}
# Ctrl+C: SIGINT to every process of the run's group at once.
interrupt_run() {
    kill -INT "-$run"
    waited=0
    while kill -0 "$run" 2>/dev/null; do
        [ "$waited" -lt 300 ] || fail "run.sh did not end within 30 s of Ctrl+C"
        sleep 0.1
        waited=$((waited + 1))
    done
    status=0
    wait "$run" || status=$?
    run=""
    [ "$status" = 0 ] || fail "Ctrl+C ended run.sh with status $status"
    grep -q '^run: stopped\.$' "$work/run.log" || fail "run.sh did not stop the service in order"
    if grep -q "ended by itself" "$work/run.log"; then fail "run.sh took the user's Ctrl+C for a fault"; fi
    # The service is stopped by run.sh once the client has ended, not by the
    # user's Ctrl+C while the client still uses it.
    [ "$(grep -c 'signal [0-9]*, shutting down' "$work/build/kelvo-server.log")" = 1 ] \
        && grep -q 'signal 15, shutting down' "$work/build/kelvo-server.log" \
        || fail "the service was not stopped by run.sh alone"
    left=$(ours)
    [ -z "$left" ] || fail "Ctrl+C left processes running: $left"
}

# Without a display: the engine syncs ~/Kelvo and stores its login.
display=${DISPLAY:-}
unset DISPLAY WAYLAND_DISPLAY
start_run
wait_for '^ready$' 60
interrupt_run
echo "check-run: without a display, Ctrl+C ended the run with status 0"

[ -n "$display" ] || exit 0
DISPLAY=$display
export DISPLAY
# With one: kelvo logs in with the login the engine stored.
start_run
wait_for '^run: kelvo runs (pid [0-9]*)\.$' 60
first=$(sed -n 's/^run: kelvo runs (pid \([0-9]*\))\.$/\1/p' "$work/run.log")
user=$(sed -n 1p "$work/data/local-account")
waited=0
until grep -q "ApiConnection: .* connected" "$work/build/kelvo-server.log"; do
    [ "$waited" -lt 300 ] || fail "kelvo did not reach the service within 30 s"
    sleep 0.1
    waited=$((waited + 1))
done
sleep 2
"$work/build/bin/kelvo-server" --data "$work/data" revoke-token "$user" >/dev/null
# The refused login shows at the next request (a ping within 15 s).
wait_for '^run: the client started a new copy of itself (pid [0-9]*)' 60
second=$(sed -n 's/^run: the client started a new copy of itself (pid \([0-9]*\)).*/\1/p' "$work/run.log")
[ "$second" != "$first" ] || fail "the new copy is the old one"
! kill -0 "$first" 2>/dev/null || fail "the first copy still runs"
kill -0 "$second" 2>/dev/null || fail "the new copy does not run"
if grep -q "kelvo-server ended\|the client ended\|run: stopped" "$work/run.log"; then fail "the restart ended the run"; fi
interrupt_run
echo "check-run: with a display, the run outlived the client's restart and Ctrl+C ended it with status 0"

# A copy of kelvo that the user started before turns the run's copy away;
# the run says why it ends at once.
"$work/build/bin/kelvo" >/dev/null 2>&1 &
stray=$!
waited=0
# The first copy listens for later ones once it holds the single-instance lock.
until ss -Hxlp 2>/dev/null | grep -q "pid=$stray,"; do
    [ "$waited" -lt 300 ] || fail "the first copy of kelvo did not listen for others within 30 s"
    sleep 0.1
    waited=$((waited + 1))
done
start_run
waited=0
while kill -0 "$run" 2>/dev/null; do
    [ "$waited" -lt 300 ] || fail "run.sh went on for 30 s beside another copy of kelvo"
    sleep 0.1
    waited=$((waited + 1))
done
status=0
wait "$run" || status=$?
run=""
grep -q "has found another copy of yours running" "$work/run.log" || fail "run.sh did not say that another copy runs"
[ "$status" = 0 ] || fail "run.sh ended with status $status beside another copy"
kill -0 "$stray" 2>/dev/null || fail "the run ended the copy it did not start"
kill -TERM "$stray"
waited=0
while kill -0 "$stray" 2>/dev/null && [ "$waited" -lt 100 ]; do
    sleep 0.1
    waited=$((waited + 1))
done
kill -KILL "$stray" 2>/dev/null || true
wait "$stray" || true
echo "check-run: beside a copy of kelvo started before, the run said so and ended"
