#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The long versions of the load tests, for a machine that can spare an hour:
#
#   scripts/soak.sh [ROUNDS]      (default 3)
#
# Each round, in a network namespace of its own (as root; otherwise the
# tests' own isolation applies):
#   - the inbox and window races, repeated (tens of millions of messages);
#   - kxcall listeners under load at full size: 16 senders x 1000 to one
#     channel at 1 and 10 ms, 50 channels x 200 at 5 ms, every processor
#     busy; a library inbox held full and released; a flood of 10 000;
#   - the end-to-end load test of the library's own receiver.
# Every message whose send returned 0 must arrive exactly once, in order per
# sender; no listener may need killing and no relay may be left. The build
# comes from BUILD_DIR (default build); it is made when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
build=${BUILD_DIR:-build}
case "$rounds" in ''|*[!0-9]*) echo "usage: scripts/soak.sh [ROUNDS]" >&2; exit 2 ;; esac
if [ ! -x "$build/bin/e2e_listener_load_test" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" -j"${KX_JOBS:-$(nproc)}"
fi
bin=$(cd "$build/bin" && pwd)

isolated() {
  if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    "$@"
  fi
}

failed=0
run() {
  echo "== $*"
  if ! isolated "$@"; then
    echo "== FAILED: $*" >&2
    failed=1
  fi
}

for round in $(seq 1 "$rounds"); do
  echo "=== round $round of $rounds"
  run "$bin/platform_mailslot_tests" --gtest_filter='*InboxLoad*' --gtest_repeat=10 --gtest_break_on_failure
  run "$bin/platform_window_tests" --gtest_filter='WindowLoad*' --gtest_repeat=20 --gtest_break_on_failure
  run env KX_SOAK=1 "$bin/e2e_listener_load_test"
  run env KX_SOAK=1 "$bin/e2e_relay_kill_test"
  run "$bin/e2e_load_test" --gtest_repeat=5
done
if [ "$failed" != 0 ]; then
  echo "soak: FAILED" >&2
  exit 1
fi
echo "soak: every round passed"
