#!/bin/sh
# SPDX-License-Identifier: MIT
# kxsample's options and exit codes, each case: expected status, environment,
# arguments. Help and version need no display; a missing display, one that
# cannot be opened and an unknown argument (status 2, display or not) are
# named on standard error. Each
# case runs in an empty directory with core files allowed: a program that
# aborts instead of ending leaves one there.
set -u
program=$(readlink -f "$1")
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
check() {
  expected=$1 env_args=$2 pattern=$3
  shift 3
  rm -rf "$work/cwd" && mkdir "$work/cwd"
  out=$(cd "$work/cwd" && ulimit -c unlimited 2>/dev/null
        env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM $env_args "$program" "$@" 2>&1)
  status=$?
  if [ "$status" -ne "$expected" ] || ! printf '%s' "$out" | grep -q -- "$pattern"; then
    echo "FAIL: kxsample $* ($env_args): status $status, expected $expected with '$pattern'; output: $out"
    failed=1
  fi
  if [ -n "$(ls -A "$work/cwd")" ]; then
    echo "FAIL: kxsample $* ($env_args) left $(ls -A "$work/cwd") in its working directory"
    failed=1
  fi
}
check 0 "" "^usage: kxsample" --help
check 0 "" "^kxsample [0-9]" --version
check 0 "" "^usage: kxsample" -h
check 1 "" "no display"
# Usage errors are told from Qt's own options with or without a display.
check 2 "" "^kxsample: unknown argument '--bogus'" --bogus
check 2 "" "^kxsample: unknown argument '--bogus'" -style fusion --bogus
check 1 "" "^kxsample: no display" -style fusion
# A display named but not there: no X server at :987, no Wayland socket of
# that name, a platform asked for by name without its display.
check 1 "DISPLAY=:987" "^kxsample: the display cannot be opened (DISPLAY=:987, WAYLAND_DISPLAY unset)"
check 1 "WAYLAND_DISPLAY=kx-no-such-display" "^kxsample: the display cannot be opened (DISPLAY unset, WAYLAND_DISPLAY=kx-no-such-display)"
check 1 "QT_QPA_PLATFORM=xcb" "^kxsample: the display cannot be opened"
check 2 "QT_QPA_PLATFORM=offscreen" "unknown argument '--bogus'" --bogus
exit $failed
