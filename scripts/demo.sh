#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libraries, the relay and the client, and shows the road of one
# message on this machine: a listener opens channel 7, a sender sends "hello"
# to it asking for a delivery confirmation on channel 100, the listener
# prints the message and confirms, the sender reports the confirmation.
#
# It installs only what that needs (a C++ compiler, make, CMake: no service,
# no Qt, no test tools; scripts/setup.sh installs the test lab) and builds
# without tests and without the Qt parts, into build-demo/ (BUILD_DIR), so
# that a build of the tests beside it keeps its configuration. KX_JOBS sets
# the parallel jobs of the build.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/apt_install.sh
source scripts/apt_install.sh
install_missing demo "build the libraries, the relay and kxcall for the demonstration" \
  g++ make cmake

build=${BUILD_DIR:-build-demo}
mkdir -p "$build"
log="$build/demo-build.log"
echo "demo: building the libraries, the relay and kxcall in $build/ (log: $log)"
{ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_BUILD_TESTS=OFF -DKX_WITH_GUI=OFF &&
  cmake --build "$build" -j"${KX_JOBS:-$(nproc)}"; } >"$log" 2>&1 ||
  { tail -40 "$log"; echo "demo: the build failed; all of it is in $log" >&2; exit 1; }
bin="$build/bin"

# The relays need no display; with none they log what they would show.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

work=$(mktemp -d)
listener=
end_listener() {
  if [ -n "$listener" ]; then
    kill -TERM "$listener" 2>/dev/null || true
    wait "$listener" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap end_listener EXIT

# wait_for WHAT FILE TEXT: waits until FILE holds a line with TEXT, as long
# as the listener runs (it says why it ended otherwise), for at most 30 s.
wait_for() {
  local what=$1 file=$2 text=$3 tries=0
  until grep -qF -- "$text" "$file"; do
    if ! kill -0 "$listener" 2>/dev/null; then
      cat "$work/listen.err" >&2
      echo "demo: the listener ended before $what" >&2
      exit 1
    fi
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ]; then
      cat "$work/listen.err" >&2
      echo "demo: no $what within 30 s" >&2
      exit 1
    fi
    sleep 0.05
  done
}

echo "\$ kxcall listen 7 &"
"$bin/kxcall" listen 7 >"$work/listen.out" 2>"$work/listen.err" &
listener=$!
# It says so on standard error once its relay serves the channel.
wait_for "it opened channel 7" "$work/listen.err" "listening on channel 7"
sed 's/^/    /' "$work/listen.err"

echo "\$ kxcall send --confirm 100 7 hello"
status=0
"$bin/kxcall" send --confirm 100 7 hello >"$work/send.out" 2>&1 || status=$?
sed 's/^/    /' "$work/send.out"
[ "$status" -eq 0 ] || { echo "demo: kxcall send failed with exit code $status" >&2; exit 1; }

# The listener confirms as it reads the message, then prints it.
wait_for "it printed the message" "$work/listen.out" " hello"
echo "listener printed (time, sender IP, sender host, size, body):"
sed 's/^/    /' "$work/listen.out"

kill -TERM "$listener"
wait "$listener"
listener=
echo "listener ended and closed channel 7"
