#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the build and the tests need, when missing.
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
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
