#!/usr/bin/env bash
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

unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM LD_LIBRARY_PATH
export PATH=/usr/bin:/bin
out="$prefix/listen.out"
"$prefix/bin/kxcall" listen --interval 20 "$channel" >"$out" &
listener=$!
"$prefix/bin/kxcall" send --confirm "$confirm" --timeout 10 "$channel" installed
for _ in $(seq 50); do grep -q ' installed$' "$out" && break; sleep 0.1; done
grep -q ' 9 installed$' "$out" || { echo "listener printed:"; cat "$out"; exit 1; }
echo "served channel $channel from the installed layout"
