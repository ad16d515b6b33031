#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A staged (DESTDIR) /usr install serves a channel with its own programs
# alone: the staged library finds the staged relay through its path relative
# to itself. Then, with the relay gone, a kx planted in the working directory
# must not be run, even with an empty entry in PATH.
set -euo pipefail
staged=$1
channel=$2
confirm=$3
# shellcheck source=packaging/test_common.sh
source "$(dirname "$0")/test_common.sh"
# A copy of its own: the other tests of the staged install run meanwhile.
cp -a "$staged" "$work/root"

multiarch=$(gcc -print-multiarch)
usr=$work/root/usr
lib=lib/$multiarch
for f in bin/kxcall sbin/kxmailslotd "$lib/libkxcall.so.1" "$lib/libkxwin.so.1" "$lib/kxcall/libkxplatform.so.1" \
         include/kxcall.h include/kxwin.h include/kxversion.h libexec/kx/kx \
         "lib/$multiarch/pkgconfig/kxcall.pc" "lib/$multiarch/cmake/kxcall/kxcallConfig.cmake"; do
  [ -e "$usr/$f" ] || { echo "missing from the staged install: /usr/$f"; find "$work/root"; exit 1; }
done
check_own_libraries "$work/root" "$usr/$lib/libkxcall.so.1" "$usr/$lib/libkxwin.so.1" "$usr/bin/kxcall" \
  "$usr/sbin/kxmailslotd" "$usr/libexec/kx/kx"
# Applications see the public headers and nothing of the internals.
headers=$(cd "$usr/include" && find . -mindepth 1 | sed 's|^\./||' | sort | tr '\n' ' ')
[ "$headers" = "kxcall.h kxversion.h kxwin.h " ] ||
  { echo "the staged include directory holds more than the public headers: $headers"; exit 1; }

unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM LD_LIBRARY_PATH
export PATH=/usr/bin:/bin
serve_channel "$usr/bin/kxcall" "$channel" "$confirm" staged
stop_program TERM "$listener"
listener=""
echo "served channel $channel from a staged /usr install (lib/$multiarch, lib/$multiarch/kxcall, libexec/kx)"

if [ -e /usr/libexec/kx/kx ]; then
  echo "a relay is installed in /usr/libexec/kx: the planted-relay check cannot tell, skipped"
  exit 0
fi
rm -rf "$usr/libexec/kx"
plant=$work/cwd
mkdir "$plant"
printf '#!/bin/sh\ntouch %s/planted-ran\n' "$work" >"$plant/kx"
chmod +x "$plant/kx"
status=0
(cd "$plant" && PATH=:/usr/bin:/bin "$usr/bin/kxcall" listen "$channel" >/dev/null 2>&1) || status=$?
sleep 0.3
[ ! -e "$work/planted-ran" ] || { echo "the kx planted in the working directory was run"; exit 1; }
[ "$status" -eq 3 ] || { echo "kxcall listen without a relay exited $status, not 3"; exit 1; }
echo "a kx planted in the working directory is not run (PATH=:/usr/bin:/bin)"
