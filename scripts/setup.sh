#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that the whole build and every test need (the
# test lab), when missing. It installs services: avahi-daemon starts, and is
# enabled at boot. As root it installs; another user is told what and why,
# then sudo is asked; without root and without sudo it says what to install
# and exits 1. scripts/demo.sh needs far less and installs only that.
set -euo pipefail
packages=(
  build-essential cmake pkg-config
  # The keyed LAN's HMAC-SHA256 (kxmailslotd).
  nettle-dev
  googletest libgtest-dev libgmock-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
  fonts-ipafont-gothic fontconfig
  iproute2 procps xvfb
  scdoc systemd
  # The sanitizer build and the fuzz targets (Debian 12 has clang 14).
  clang libclang-rt-14-dev
  debhelper dpkg-dev lintian fakeroot
  libglib2.0-dev python3 python3-venv python3-setuptools python3-wheel
  # mypy --strict over the Python package and its example.
  mypy
  # The LAN cases: a name server, and packet filters for loss.
  dnsmasq-base nftables
  # kxsample driven from outside: a virtual X server, clicks and typing, its
  # clipboard, screenshots, X events for the start benchmark, the desktop entry
  xdotool xclip imagemagick libxcb1-dev desktop-file-utils
  # Host names without a name server: multicast DNS.
  avahi-daemon libnss-mdns
  # Locale sources, from which kxcall's tests make locales of other
  # character sets (EUC-JP, ISO-8859-1) for themselves.
  locales
)
# shellcheck source=scripts/apt_install.sh
source "$(dirname "$0")/apt_install.sh"
install_missing setup \
  "build everything and run every test (GoogleTest, Qt, clang, Xvfb and X tools, a name server, packet filters, multicast DNS, Debian packaging tools)" \
  "${packages[@]}"
