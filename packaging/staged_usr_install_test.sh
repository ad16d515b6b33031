#!/usr/bin/env bash
# What a packager does: configure for prefix /usr (the library goes to the
# multiarch directory, the relay to libexec/kx), install into a staging root
# (DESTDIR) and serve a channel with the staged programs alone. The staged
# library must find the staged relay through its path relative to itself.
# Then, with the relay gone, a kx planted in the working directory must not
# be run, even with an empty entry in PATH.
set -euo pipefail
source_dir=$1
tree=$2
channel=$3
confirm=$4
stage=$(mktemp -d)
listener=""
cleanup() {
  [ -n "$listener" ] && kill -TERM "$listener" 2>/dev/null && wait "$listener" 2>/dev/null
  rm -rf "$stage"
}
trap cleanup EXIT

cmake -S "$source_dir" -B "$tree" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  ${KX_STAGED_CONFIGURE_OPTIONS:-} >"$stage/configure.log" 2>&1 ||
  { cat "$stage/configure.log"; exit 1; }
cmake --build "$tree" -j4 --target kxcall kxwin kx kxrelaygui kxcall_tool kxmailslotd \
  >"$stage/build.log" 2>&1 || { tail -50 "$stage/build.log"; exit 1; }
DESTDIR=$stage/root cmake --install "$tree" >/dev/null

multiarch=$(gcc -print-multiarch)
usr=$stage/root/usr
for f in bin/kxcall bin/kxmailslotd "lib/$multiarch/libkxcall.so" "lib/$multiarch/libkxwin.so" \
         include/kxcall.h include/kxwin.h libexec/kx/kx libexec/kx/libkxrelaygui.so; do
  [ -e "$usr/$f" ] || { echo "missing from the staged install: /usr/$f"; find "$stage/root"; exit 1; }
done

unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM LD_LIBRARY_PATH
export PATH=/usr/bin:/bin
out=$stage/listen.out
"$usr/bin/kxcall" listen --interval 20 "$channel" >"$out" &
listener=$!
"$usr/bin/kxcall" send --confirm "$confirm" --timeout 10 "$channel" staged
for _ in $(seq 50); do grep -q ' staged$' "$out" && break; sleep 0.1; done
grep -q ' 6 staged$' "$out" || { echo "listener printed:"; cat "$out"; exit 1; }
kill -TERM "$listener"
wait "$listener" 2>/dev/null || true
listener=""
echo "served channel $channel from a staged /usr install (lib/$multiarch, libexec/kx)"

if [ -e /usr/libexec/kx/kx ]; then
  echo "a relay is installed in /usr/libexec/kx: the planted-relay check cannot tell, skipped"
  exit 0
fi
rm -rf "$usr/libexec/kx"
plant=$stage/cwd
mkdir "$plant"
printf '#!/bin/sh\ntouch %s/planted-ran\n' "$stage" >"$plant/kx"
chmod +x "$plant/kx"
status=0
(cd "$plant" && PATH=:/usr/bin:/bin "$usr/bin/kxcall" listen "$channel" >/dev/null 2>&1) || status=$?
sleep 0.3
[ ! -e "$stage/planted-ran" ] || { echo "the kx planted in the working directory was run"; exit 1; }
[ "$status" -eq 3 ] || { echo "kxcall listen without a relay exited $status, not 3"; exit 1; }
echo "a kx planted in the working directory is not run (PATH=:/usr/bin:/bin)"
