#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A build without tests and without the Qt parts: configured with
# KX_BUILD_TESTS=OFF and KX_WITH_GUI=OFF it must look for neither GoogleTest
# nor Qt, link nothing of Qt, and still serve a channel with a headless relay.
set -euo pipefail
source_dir=$1
tree=$2
channel=$3
confirm=$4
# shellcheck source=packaging/test_common.sh
source "$(dirname "$0")/test_common.sh"

cmake -S "$source_dir" -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKX_BUILD_TESTS=OFF -DKX_WITH_GUI=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$tree" -j4 >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; exit 1; }

if grep -E '^(Qt6|Qt6Widgets|GTest)_DIR:' "$tree/CMakeCache.txt" | grep -v NOTFOUND; then
  echo "the configuration looked for Qt or GoogleTest"; exit 1
fi
bin=$tree/bin
for f in kx kxcall kxmailslotd libkxcall.so.1 libkxwin.so.1; do
  [ -e "$bin/$f" ] || { echo "not built: $f"; exit 1; }
done
[ ! -e "$bin/libkxrelaygui.so" ] || { echo "the dialog module was built"; exit 1; }
for f in "$bin"/*; do
  [ -f "$f" ] && [ ! -L "$f" ] || continue
  if readelf -d "$f" 2>/dev/null | grep NEEDED | grep -qi qt; then
    echo "$f links Qt"; exit 1
  fi
done

# A display is announced on purpose: the headless relay must not depend on one.
unset WAYLAND_DISPLAY QT_QPA_PLATFORM LD_LIBRARY_PATH
export DISPLAY=:99
serve_channel "$bin/kxcall" "$channel" "$confirm" headless
echo "a build without tests and Qt serves channel $channel with a headless relay"
