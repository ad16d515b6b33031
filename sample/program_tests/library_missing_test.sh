#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# kxsample where libkxcall cannot be bound: a copy of the program in a
# folder of its own, where its run path finds no library (case "file"), or
# finds a library without the exports (case "export"). Either way the menu
# window shows as usual, the receiver window opens, and the first call into
# the library (受信開始) shows one box captioned "sample" while the loader's
# own text goes to standard error; closing the box ends the program with a
# non-zero status. A screenshot of each box goes to the artifacts folder.
set -euo pipefail
bin=$1 no_exports=$2 artifacts=$3
here=$(cd "$(dirname "$0")" && pwd)

if ldconfig -p | grep -q 'libkxcall\.so'; then
  echo "skipped: libkxcall is installed where every program finds it (the loader cache)"
  exit 77
fi

. "$here/xsession.sh"
. "$here/controls.sh"
x_need_tools
work=$(mktemp -d)
mkdir -p "$artifacts"
sample=
cleanup() {
  [ -z "$sample" ] || kill -KILL "$sample" 2>/dev/null || true
  x_stop
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED ($case): $*"
  for f in "$work"/*.err; do echo "--- $(basename "$f")"; cat "$f"; done
  exit 1
}
x_start "$work/xvfb.log"
unset LD_LIBRARY_PATH

# case, then what the loader's text must contain
while read -r case said; do
  dir=$work/$case
  mkdir "$dir"
  # The platform library comes along: the program links it, as every
  # program of the facility does; only libkxcall is missing or wrong.
  cp "$bin/kxsample" "$bin/libkxplatform.so.1" "$dir/"
  if [ "$case" = export ]; then
    # Under the versioned file name and the bare one: whichever the program asks for.
    cp "$no_exports" "$dir/libkxcall.so.1"
    cp "$no_exports" "$dir/libkxcall.so"
  fi
  "$dir/kxsample" >"$work/$case.out" 2>"$work/$case.err" &
  sample=$!
  menu=$(x_window MENU) || fail "no menu window"
  x_click "$menu" "${menu_receive[@]}"
  recv=$(x_window 受信側) || fail "受信 showed no receiver window"
  kill -0 "$sample" 2>/dev/null || fail "the program ended before any library call"
  x_click "$recv" "${recv_start[@]}"
  box=$(x_window sample) || fail "受信開始 showed no box"
  grep -q -- "$said" "$work/$case.err" || fail "standard error does not name the loader's error '$said'"
  x_shot "$box" "$artifacts/kxsample-library-missing-$case.png"
  kill -0 "$sample" 2>/dev/null || fail "the program ended before its box was closed"
  x_front "$box"
  xdotool key Return
  code=0
  kx_until 10 eval '! kill -0 "$sample" 2>/dev/null' || true
  wait "$sample" || code=$?
  sample=
  [ "$code" -ne 0 ] && [ "$code" -lt 128 ] || fail "the program's exit status is $code, not an error status"
  x_window_gone sample 2 || fail "the box stayed after the program ended"
  echo "$case: the box showed, standard error said '$(tail -n 1 "$work/$case.err")', exit status $code"
done <<'CASES'
file cannot open shared object file
export undefined symbol: KXInit
CASES
