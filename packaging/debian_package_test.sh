#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages: dpkg-buildpackage -us -uc -b in a copy of the source
# tree, lintian --pedantic without a tag, no Qt asked for by the core
# packages, then the binary packages unpacked into a throw-away root (dpkg -x)
# serve a channel with a confirmed message, and a relay in display mode goes
# on without the dialog module and opens its dialog with it.
set -euo pipefail
source_dir=$1
channel=$2
confirm=$3
for tool in dpkg-buildpackage dh lintian; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed: skipped"; exit 77; }
done
# shellcheck source=packaging/test_common.sh
source "$(dirname "$0")/test_common.sh"

# The package's version is the project's.
project_version=$(sed -n 's/^project(KX VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
package_version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
[ "${package_version%%-*}" = "$project_version" ] ||
  { echo "debian/changelog is at $package_version, the project at $project_version"; exit 1; }

# A copy without build trees, so that the source tree stays as it is.
mkdir "$work/src"
for entry in "$source_dir"/* "$source_dir"/.[!.]*; do
  [ -e "$entry" ] || continue
  case "$(basename "$entry")" in .git | obj-*) continue ;; esac
  [ -e "$entry/CMakeCache.txt" ] && continue
  cp -a "$entry" "$work/src/"
done
# With the system's tools only: an interpreter of its own ahead on PATH (a
# pyenv, a virtual environment) has none of Debian's Python modules.
(cd "$work/src" && PATH=/usr/sbin:/usr/bin:/sbin:/bin DEB_BUILD_OPTIONS="nocheck parallel=4" \
   DEB_BUILD_PROFILES=nocheck dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) || { tail -60 "$work/build.log"; exit 1; }
changes=$(ls "$work"/*.changes)
lintian_status=0
# Every tag lintian reports, pedantic and informational ones included, is a fault; only the
# overrides in debian/ with their reasons are accepted.
lintian --pedantic --info --fail-on error,warning,info,pedantic "$changes" >"$work/lintian.log" 2>&1 ||
  lintian_status=$?
grep -v "running with root privileges" "$work/lintian.log" || true
[ "$lintian_status" -eq 0 ] || { echo "lintian --pedantic reported the tags above"; exit 1; }

root=$work/root
deb() { ls "$work/$1"_*.deb; }

# The core (library, client and relay, service, Python) is free of any GUI
# toolkit: none of its packages asks for Qt or for a package that brings it.
for package in libkxcall1 libkxwin1 libkxcall-dev kxcall kxmailslotd python3-kxcall; do
  wanted=$(dpkg-deb -f "$(deb "$package")" Pre-Depends Depends Recommends)
  if grep -iE 'qt|kxcall-gui|kxsample' <<<"$wanted"; then
    echo "$package asks for a GUI toolkit: $wanted"; exit 1
  fi
done

for package in libkxcall1 libkxwin1 libkxcall-dev kxcall kxmailslotd kxsample python3-kxcall; do
  dpkg -x "$(deb "$package")" "$root"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=usr/lib/$multiarch
for f in "$lib/libkxcall.so.1" "$lib/libkxwin.so.1" "$lib/kxcall/libkxplatform.so.1" usr/bin/kxcall \
         usr/libexec/kx/kx usr/sbin/kxmailslotd lib/systemd/system/kxmailslotd.service usr/lib/sysctl.d/50-kxmailslotd.conf \
         usr/include/kxcall.h "usr/lib/$multiarch/pkgconfig/kxcall.pc" usr/share/man/man1/kxcall.1.gz usr/share/man/man1/kx.1.gz \
         usr/share/man/man3/KXSendData.3.gz usr/share/man/man3/KXWinTake.3.gz \
         usr/bin/kxsample usr/share/man/man1/kxsample.1.gz usr/share/applications/kxsample.desktop \
         usr/share/icons/hicolor/scalable/apps/kxsample.svg usr/share/icons/hicolor/48x48/apps/kxsample.png \
         usr/lib/python3/dist-packages/kxcall/__init__.py \
         "usr/lib/python3/dist-packages/kxcall-$project_version.dist-info/METADATA"; do
  [ -e "$root/$f" ] || { echo "no package holds /$f"; exit 1; }
done
# The platform library is private: in its directory alone, with no link for
# the linker, and no symbols or shlibs entry that other sources could depend
# on; every packaged binary loads the packaged libraries through its run path.
misplaced=$(cd "$root" && find . -name 'libkxplatform.so*' ! -path "./$lib/kxcall/libkxplatform.so.1*" \
            -o -type f -name kxmailslotd ! -path ./usr/sbin/kxmailslotd)
[ -z "$misplaced" ] || { echo "installed in the wrong place: $misplaced"; exit 1; }
for control in shlibs symbols; do
  if dpkg-deb -I "$(deb libkxcall1)" "$control" | grep kxplatform; then
    echo "libkxcall1's $control file offers the private library"; exit 1
  fi
done
check_own_libraries "$root" "$root/$lib/libkxcall.so.1" "$root/$lib/libkxwin.so.1" "$root/usr/bin/kxcall" \
  "$root/usr/sbin/kxmailslotd" "$root/usr/libexec/kx/kx" "$root/usr/bin/kxsample"
# The Python package depends on the interpreter versions that it supports.
requires_python=$(sed -n 's/^requires-python = ">=\(.*\)"$/\1/p' "$source_dir/python/pyproject.toml")
python_depends=$(dpkg-deb -f "$(deb python3-kxcall)" Depends)
grep -qF "python3:any (>= $requires_python~)" <<<"$python_depends" ||
  { echo "python3-kxcall does not depend on Python $requires_python or later: $python_depends"; exit 1; }
# The runtime library package holds the library only, under its SONAME.
if dpkg -c "$(deb libkxcall1)" | grep -E 'libkxcall\.so( |$)|/include/'; then
  echo "libkxcall1 holds development files"; exit 1
fi

# kxsample loads the library at run time by the name that libkxcall1 ships.
soname=$(basename "$(ls "$root/usr/lib/$multiarch"/libkxcall.so.[0-9])")
grep -qaF "$soname" "$root/usr/bin/kxsample" || { echo "kxsample does not load $soname"; exit 1; }

unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM LD_LIBRARY_PATH KX
export PATH=/usr/bin:/bin
serve_channel "$root/usr/bin/kxcall" "$channel" "$confirm" packaged
echo "the unpacked packages serve channel $channel with a confirmed message"

# Without kxcall-gui a relay in display mode serves its channel as it is and
# logs once that it has no dialog module; with it, the dialog opens.
dialog_relay() {
  local log=$1 text=$2 listening
  rm -f "$log"
  KX=1 QT_QPA_PLATFORM=offscreen KX_LOG_FILE=$log \
    "$root/usr/bin/kxcall" listen --interval 20 "$confirm" >"$work/dialog.out" 2>&1 &
  listening=$!
  "$root/usr/bin/kxcall" send "$confirm" "$text" && "$root/usr/bin/kxcall" send "$confirm" "$text"
  for _ in $(seq 50); do [ "$(grep -c " $text\$" "$work/dialog.out")" -ge 2 ] && break; sleep 0.1; done
  stop_program TERM "$listening"
  [ "$(grep -c " $text\$" "$work/dialog.out")" -eq 2 ] ||
    { echo "a relay in display mode did not serve its channel:"; cat "$work/dialog.out" "$log"; exit 1; }
}
[ ! -e "$root/usr/libexec/kx/libkxrelaygui.so" ] || { echo "the dialog module is not in kxcall-gui alone"; exit 1; }
dialog_relay "$work/relay-without.log" "without the dialog"
[ "$(grep -c 'cannot load the dialog module libkxrelaygui.so' "$work/relay-without.log")" -eq 1 ] ||
  { echo "the relay without its dialog module did not say so once:"; cat "$work/relay-without.log"; exit 1; }
dpkg -x "$(deb kxcall-gui)" "$root"
dialog_relay "$work/relay-with.log" "with the dialog"
if grep -E 'cannot (load|open)' "$work/relay-with.log"; then
  echo "the relay did not open its dialog with kxcall-gui installed"; exit 1
fi
echo "a relay without kxcall-gui logs once that it has no dialog; with it, it opens its dialog"

# The Python package of the packages, with their libraries, confirmed by the same listener.
if command -v python3 >/dev/null; then
  KXCALL_LIBRARY_DIR=$root/usr/lib/$multiarch PYTHONPATH=$root/usr/lib/python3/dist-packages \
    PYTHONDONTWRITEBYTECODE=1 python3 -c "
import importlib.metadata, kxcall, sys
assert importlib.metadata.version('kxcall') == kxcall.__version__ == sys.argv[2], importlib.metadata.version('kxcall')
kxcall.send_confirmed(int(sys.argv[1]), 'from python', timeout=10)" "$channel" "$project_version" ||
    { echo "the packaged Python module could not send"; exit 1; }
  wait_printed "from python"
  echo "the packaged Python module sends with a confirmation"
fi
