#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix and serves one channel with the
# installed programs only: the installed library must find the installed
# relay in its helper directory, with no build tree on any search path.
set -euo pipefail
build=$1
channel=$2
confirm=$3
prefix=$(mktemp -d)
listener=""
cleanup() {
  [ -n "$listener" ] && kill -TERM "$listener" 2>/dev/null && wait "$listener" 2>/dev/null
  rm -rf "$prefix"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
module=""
[ -e "$build/bin/libkxrelaygui.so" ] && module=libexec/kx/libkxrelaygui.so  # built with the Qt parts
for f in bin/kxcall bin/kxmailslotd lib/libkxcall.so lib/libkxcall.so.1 lib/libkxwin.so \
         lib/libkxwin.so.1 include/kxcall.h include/kxwin.h include/kxversion.h libexec/kx/kx \
         $module; do
  [ -e "$prefix/$f" ] || { echo "missing from the install: $f"; exit 1; }
done
# The man pages, where the build made them, install and format without a warning.
if [ -e "$build/man/kxcall.1" ]; then
  for page in man1/kxcall.1 man1/kx.1 man8/kxmailslotd.8 man3/kxcall.3 man3/kxwin.3; do
    [ -e "$prefix/share/man/$page" ] || { echo "missing from the install: share/man/$page"; exit 1; }
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
               "$prefix/share/man/$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "$page: $warnings"; exit 1; }
  done
fi

unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM LD_LIBRARY_PATH
export PATH=/usr/bin:/bin
out="$prefix/listen.out"
"$prefix/bin/kxcall" listen --interval 20 "$channel" >"$out" &
listener=$!
"$prefix/bin/kxcall" send --confirm "$confirm" --timeout 10 "$channel" installed
for _ in $(seq 50); do grep -q ' installed$' "$out" && break; sleep 0.1; done
grep -q ' 9 installed$' "$out" || { echo "listener printed:"; cat "$out"; exit 1; }
echo "served channel $channel from the installed layout"
