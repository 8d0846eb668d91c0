#!/bin/sh
# Installs a build into a temporary prefix and checks that a Linux desktop
# finds the programs, the menu entry and the icons there, and that the
# installed client reaches the service its installed settings name.
# Usage: check-install.sh BUILD-FOLDER
set -eu
build=$1
dest=$(mktemp -d "${TMPDIR:-/tmp}/kelvo-install.XXXXXX")
server=""
client=""
stop() {
    # Only what this script started, by its process id.
    for pid in $client $server; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    client=""
    server=""
}
trap 'stop; rm -rf "$dest"' EXIT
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

# The settings that name the service land below the prefix, not in bin/.
settings="$dest/usr/share/kelvo/kelvoserver.ini"
[ -f "$settings" ] || fail "no share/kelvo/kelvoserver.ini"
[ ! -e "$dest/usr/bin/kelvoserver.ini" ] || fail "settings installed beside the program"
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
if [ -z "$(cached KELVO_INSTALL_SETTINGS)" ]; then
    grep -qx "ip=$(cached KELVO_DEFAULT_HOST)" "$settings" || fail "the installed settings do not name the default host"
fi

# The installed client, started as from the menu (no settings of the user),
# reaches a service named in the installed file, as a build given
# KELVO_INSTALL_SETTINGS installs it.
data="$dest/server"
mkdir -m 700 "$data"
printf '[server]\napi_port=0\nweb_port=0\ndata_port=0\nplain_port=0\npassword_iterations=1000\n' > "$dest/server.ini"
"$build/bin/kelvo-server" --data "$data" --config "$dest/server.ini" 2>"$dest/server.log" &
server=$!
waited=0
until [ -s "$data/ports.ini" ]; do
    kill -0 "$server" 2>/dev/null || { cat "$dest/server.log" >&2; fail "kelvo-server did not start"; }
    [ "$waited" -lt 300 ] || fail "kelvo-server did not listen within 30 s"
    sleep 0.1
    waited=$((waited + 1))
done
port_of() { sed -n "s/^$1=//p" "$data/ports.ini"; }
cat > "$settings" <<INI
[config]
ip=127.0.0.1
api_port=$(port_of api)
data_port=$(port_of data)
web_host=127.0.0.1:$(port_of web)
ca_file=$data/ca.pem
lan_broadcast=127.255.255.255
INI
(cd / && exec "$dest/usr/bin/kelvo") >"$dest/client.log" 2>&1 &
client=$!
waited=0
until grep -q "ApiConnection: .* connected" "$dest/server.log"; do
    kill -0 "$client" 2>/dev/null || { cat "$dest/client.log" >&2; fail "the installed kelvo ended before it reached the service"; }
    [ "$waited" -lt 200 ] || { cat "$dest/server.log" >&2; fail "the installed kelvo did not reach the service named in its settings within 20 s"; }
    sleep 0.1
    waited=$((waited + 1))
done
stop
echo "check-install: installed and complete; the installed client reached its service"
