#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Isolated test runs cannot collide: beside an application that holds
# channel 1, two copies of the road test (which fixes channels 1 and 100) run
# at the same time, each through the test launcher, and both pass. Run as they
# are, without the launcher, the same test fails beside that application,
# which shows that the application really holds the channel.
# isolation_test.sh LAUNCHER|- ROAD_TEST BIN_DIR; skipped (exit 77) with "-",
# where tests are not isolated.
set -euo pipefail
launcher=$1
road=$2
bin=$3
if [ "$launcher" = - ]; then
  echo "skipped: this build does not run tests in network namespaces of their own"
  exit 77
fi
work=$(mktemp -d)
listener=""
cleanup() {
  if [ -n "$listener" ]; then
    # Interrupted, kxcall ends its channel's relay before it goes.
    kill -INT "$listener" 2>/dev/null || true
    for _ in $(seq 30); do kill -0 "$listener" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$listener" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  for f in "$work"/*; do echo "--- $(basename "$f")"; tail -n 40 "$f"; done
  exit 1
}

unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM KX
"$bin/kxcall" listen 1 >"$work/listen.out" 2>"$work/listen.err" &
listener=$!
for _ in $(seq 50); do grep -q "listening on channel 1" "$work/listen.err" && break; sleep 0.1; done
grep -q "listening on channel 1" "$work/listen.err" || fail "kxcall could not open channel 1"

case=EndToEnd.ConfirmedMessageBetweenTwoProcesses
if "$road" --gtest_filter=$case >"$work/shared.out" 2>&1; then
  fail "the road test passed beside a listener on channel 1 in the same namespace"
fi

# Each copy runs the case ten times in its namespace, one process after the
# other (a process fixes its OS kind once), so that the copies overlap.
copy() {
  "$launcher" sh -c 'for _ in 1 2 3 4 5 6 7 8 9 10; do "$0" "$1" || exit 1; done' \
    "$road" --gtest_filter=$case
}
copy >"$work/first.out" 2>&1 &
first=$!
copy >"$work/second.out" 2>&1 &
second=$!
wait "$first" || fail "the first isolated copy failed"
wait "$second" || fail "the second isolated copy failed"
kill -0 "$listener" 2>/dev/null || fail "the listener on channel 1 ended"
echo "two isolated copies of $case passed at once beside a listener on channel 1"
