#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the project and shows the road of one message on this machine:
# a listener opens channel 7, a sender sends "hello" to it asking for a
# delivery confirmation on channel 100, the listener prints the message and
# confirms, the sender reports the confirmation.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BUILD_DIR:-build}
mkdir -p "$build"
log="$build/demo-build.log"
{ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build "$build" -j"$(nproc)"; } \
  >"$log" 2>&1 || { cat "$log"; echo "demo: the build failed"; exit 1; }
bin="$build/bin"

# The relays need no display; with none they log what they would show.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM

out=$(mktemp)
trap 'kill "$listener" 2>/dev/null || true; wait "$listener" 2>/dev/null || true; rm -f "$out"' EXIT

echo "\$ kxcall listen 7 &"
"$bin/kxcall" listen 7 >"$out" &
listener=$!
sleep 0.5

echo "\$ kxcall send --confirm 100 7 hello"
"$bin/kxcall" send --confirm 100 7 hello

sleep 0.3
echo "listener printed (time, sender IP, sender host, size, body):"
sed 's/^/    /' "$out"

kill -TERM "$listener"
wait "$listener"
echo "listener ended and closed channel 7"
