#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a fresh prefix and serves one channel with the
# installed programs only: the installed library must find the installed
# relay in its helper directory, with no build tree on any search path.
set -euo pipefail
build=$1
channel=$2
confirm=$3
# shellcheck source=packaging/test_common.sh
source "$(dirname "$0")/test_common.sh"
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
module=""
[ -e "$build/bin/libkxrelaygui.so" ] && module=libexec/kx/libkxrelaygui.so  # built with the Qt parts
for f in bin/kxcall sbin/kxmailslotd lib/libkxcall.so lib/libkxcall.so.1 lib/libkxwin.so \
         lib/libkxwin.so.1 lib/kxcall/libkxplatform.so.1 include/kxcall.h include/kxwin.h \
         include/kxversion.h libexec/kx/kx $module; do
  [ -e "$prefix/$f" ] || { echo "missing from the install: $f"; exit 1; }
done
# The platform library is private: in its own directory, with no link for the
# linker; libraries and programs find it through their run paths.
found=$(find "$prefix" -name 'libkxplatform.so*' ! -path "$prefix/lib/kxcall/*" -o -name 'kxmailslotd' -path "$prefix/bin/*")
[ -z "$found" ] || { echo "installed in the wrong place: $found"; exit 1; }
[ ! -e "$prefix/lib/kxcall/libkxplatform.so" ] || { echo "the private library has a link for the linker"; exit 1; }
check_own_libraries "$prefix" "$prefix"/lib/libkxcall.so.1 "$prefix"/lib/libkxwin.so.1 "$prefix"/bin/kxcall \
  "$prefix"/sbin/kxmailslotd "$prefix"/libexec/kx/kx ${module:+"$prefix/$module"}
# The man pages, where the build made them, install and format without a warning.
if [ -e "$build/man/man1/kxcall.1" ]; then
  for page in man1/kxcall.1 man1/kx.1 man8/kxmailslotd.8 man3/kxcall.3 man3/kxwin.3; do
    [ -e "$prefix/share/man/$page" ] || { echo "missing from the install: share/man/$page"; exit 1; }
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
               "$prefix/share/man/$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "$page: $warnings"; exit 1; }
  done
  # Every function the libraries export has a page of its name, and that page
  # (a link to the library's page) shows the function's prototype.
  for library in libkxcall.so.1 libkxwin.so.1; do
    names=$(nm -D --defined-only "$prefix/lib/$library" | awk '$2 == "T" { sub(/@.*/, "", $3); print $3 }')
    [ -n "$names" ] || { echo "$library exports no function"; exit 1; }
    for name in $names; do
      text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -M "$prefix/share/man" -P cat 3 "$name" 2>&1) ||
        { echo "man 3 $name: $text"; exit 1; }
      grep -q " $name(" <<<"$text" || { echo "man 3 $name shows no prototype of $name"; exit 1; }
    done
  done
fi

unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM LD_LIBRARY_PATH
export PATH=/usr/bin:/bin
serve_channel "$prefix/bin/kxcall" "$channel" "$confirm" installed
echo "served channel $channel from the installed layout"
