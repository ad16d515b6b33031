#!/bin/sh
# SPDX-License-Identifier: MIT
# run_isolated.sh PROGRAM [ARGUMENT...]
#
# Runs a test program in a network namespace of its own, with its loopback
# interface up. Inboxes and window titles are abstract sockets, and those, like
# UDP ports, exist once per network namespace: a test that fixes its channel
# can then meet neither another test of the run, nor another run of the suite,
# nor an application of this machine that uses the same channel.
#
# Root makes the namespace directly. Any other user goes through a user
# namespace (root inside it only long enough to bring loopback up) and then a
# second one that maps the user back to its own user and group IDs, so that
# the test sees the same IDs as outside and a child started as another user
# still fails as it should.
#
# With KX_TEST_HOST_NETWORK=1 in the environment the program runs as it is:
# a test that looks at this machine's real interfaces needs them.
#
# The program replaces this shell (and each unshare on the way), so that the
# process CTest waits for and times out is the test itself.
set -eu
if [ "$#" -eq 0 ]; then
  echo "usage: run_isolated.sh PROGRAM [ARGUMENT...]" >&2
  exit 2
fi
if [ "${KX_TEST_HOST_NETWORK:-}" = 1 ]; then
  exec "$@"
fi

# isolated exec|run PROGRAM [ARGUMENT...]
isolated() {
  how=$1
  shift
  if [ "$(id -u)" -eq 0 ]; then
    set -- unshare --net -- sh -c 'ip link set lo up && exec "$@"' run_isolated "$@"
  else
    set -- unshare --user --map-root-user --net -- sh -c \
      'ip link set lo up && user=$1 group=$2 && shift 2 &&
       exec unshare --user --map-user="$user" --map-group="$group" -- "$@"' \
      run_isolated "$(id -u)" "$(id -g)" "$@"
  fi
  if [ "$how" = exec ]; then exec "$@"; fi
  "$@"
}

# Tried once first, so that a machine that forbids namespaces gets a reason
# rather than unshare's bare error in the middle of a test's output.
if ! isolated run true 2>/dev/null; then
  echo "run_isolated: this machine does not let $(id -un) make a network namespace" \
    "with loopback up (unshare, ip); configure the build with -DKX_TEST_ISOLATION=OFF" >&2
  exit 1
fi
isolated exec "$@"
