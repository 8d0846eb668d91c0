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
sqlite3 socat xvfb xauth ccache iproute2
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
