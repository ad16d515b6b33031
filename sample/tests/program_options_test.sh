#!/bin/sh
# SPDX-License-Identifier: MIT
# kxsample's options and exit codes, each case: expected status, environment,
# arguments. Help and version need no display; a missing display and an
# unknown argument are named on standard error.
set -u
program=$1
failed=0
check() {
  expected=$1 env_args=$2 pattern=$3
  shift 3
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM $env_args "$program" "$@" 2>&1)
  status=$?
  if [ "$status" -ne "$expected" ] || ! printf '%s' "$out" | grep -q -- "$pattern"; then
    echo "FAIL: kxsample $* ($env_args): status $status, expected $expected with '$pattern'; output: $out"
    failed=1
  fi
}
check 0 "" "^usage: kxsample" --help
check 0 "" "^kxsample [0-9]" --version
check 1 "" "no display" 
check 2 "QT_QPA_PLATFORM=offscreen" "unknown argument '--bogus'" --bogus
exit $failed
