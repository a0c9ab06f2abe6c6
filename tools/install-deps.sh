#!/usr/bin/env bash
# Installs everything needed to build, run and test Vintrel desktop on Debian 12.
# Idempotent and non-interactive; needs root (or sudo).
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config clang-format \
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libglib2.0-dev \
  libdbusmenu-glib-dev \
  libx11-dev libcurl4-openssl-dev libssl-dev libsodium-dev nlohmann-json3-dev libbrotli-dev libidn2-dev libarchive-dev \
  googletest libgtest-dev libgmock-dev \
  desktop-file-utils x11-utils \
  xvfb xauth xdotool trayer dbus dbus-bin dbus-daemon dbus-user-session at-spi2-core \
  python3 python3-gi python3-dbus gir1.2-glib-2.0 python3-fusepy python3-xlib \
  openssl minisign ca-certificates fonts-dejavu-core \
  e2fsprogs btrfs-progs ntfs-3g dosfstools fusefat bindfs mount util-linux \
  >/dev/null
