#!/bin/sh
# Installs everything Kelvo needs to build, run and test on Debian 12.
# Safe to run again: apt-get skips what is already installed.
set -eu

PACKAGES="
build-essential cmake ninja-build pkg-config git
qt6-base-dev qt6-base-dev-tools qt6-5compat-dev qt6-multimedia-dev libqt6sql6-sqlite libqt6opengl6-dev
libprotobuf-dev protobuf-compiler
libssl-dev openssl
libx11-dev
fonts-wqy-microhei
sqlite3 libsqlite3-dev socat xvfb xauth ccache iproute2 rsync
trayer xdotool x11-apps netpbm
qt6-translations-l10n
xdg-utils
clang libclang-rt-14-dev
"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    echo "setup: installing:$missing"
    $SUDO apt-get update
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends $missing
else
    echo "setup: every package is already installed"
fi

# The dialogs name Windows' Chinese fonts; this maps them to the CJK font
# above for every program on the machine (the tests get it in their own home).
fontconf=$(dirname "$0")/fontconfig/kelvo-fonts.conf
if [ -d /etc/fonts/conf.d ] && ! cmp -s "$fontconf" /etc/fonts/conf.d/65-kelvo-fonts.conf; then
    $SUDO cp "$fontconf" /etc/fonts/conf.d/65-kelvo-fonts.conf
fi
