#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a packager does: configure a tree for prefix /usr (the libraries go to
# the multiarch directory, the relay to libexec/kx), build it and install it
# into a staging root with DESTDIR. The tests of the staged install use ROOT.
set -euo pipefail
source_dir=$1
tree=$2
root=$3
log=$(mktemp)
trap 'rm -f "$log"' EXIT
cmake -S "$source_dir" -B "$tree" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKX_BUILD_TESTS=OFF >"$log" 2>&1 || { cat "$log"; exit 1; }
cmake --build "$tree" -j4 >"$log" 2>&1 || { tail -50 "$log"; exit 1; }
rm -rf "$root"
DESTDIR=$root cmake --install "$tree" >"$log" 2>&1 || { cat "$log"; exit 1; }
echo "staged a /usr install in $root"
