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
# The program also gets a mount namespace of its own with a hosts file of its
# own, "127.0.0.1 localhost <this machine's name>", so that localhost and the
# machine's own name resolve wherever the suite runs: a chroot made by
# debootstrap or mmdebstrap has no /etc/hosts, and many machines' files do not
# name the machine. The file is bound over /etc/hosts, or, where there is
# none, laid over /etc with an overlay. Where / is not a mount point (a
# chroot), the namespace makes it one, so that the test's own mounts
# (`ip netns exec` makes / a slave first) work as elsewhere; that needs the
# chroot's mounts to be private, as they are when it is entered through
# `unshare --mount --propagation private` (packaging/chroot_test.sh). Where
# they are shared, no mount namespace is made (its mounts would reach the
# machine's) and the test sees the machine's /etc/hosts; that is said on
# standard error.
#
# Root makes the namespaces directly. Any other user goes through a user
# namespace (root inside it only long enough to bring loopback up and mount
# the hosts file) and then a second one that maps the user back to its own
# user and group IDs, so that the test sees the same IDs as outside and a child
# started as another user still fails as it should.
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
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

# The hosts file of the test, on a tmpfs that is detached again once the file
# is mounted (the mount keeps it), so that nothing is left behind. Laid over
# /etc, the tmpfs also takes what the test writes there (/etc/netns/...).
own_hosts() {
  dir=$(mktemp -d) || return 1
  if ! mount -t tmpfs -o mode=0755,size=16m kx-hosts "$dir"; then
    rmdir "$dir"
    return 1
  fi
  status=0
  printf '127.0.0.1\tlocalhost %s\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
    "$(uname -n)" >"$dir/hosts" && chmod 0644 "$dir/hosts" || status=1
  if [ "$status" -eq 0 ] && [ -e /etc/hosts ]; then
    mount --bind "$dir/hosts" /etc/hosts || status=1
  elif [ "$status" -eq 0 ]; then
    { mkdir "$dir/upper" "$dir/work" && cp -p "$dir/hosts" "$dir/upper/hosts" &&
      mount -t overlay kx-etc -o "lowerdir=/etc,upperdir=$dir/upper,workdir=$dir/work" /etc; } ||
      status=1
  fi
  umount -l "$dir" && rmdir "$dir"
  return "$status"
}

no_hosts() {
  echo "run_isolated: could not mount a hosts file of the test's own; it sees this machine's" >&2
}

# The stages inside the namespaces, where this script runs again.
case $1 in
  --inside)
    # --inside MOUNTS PROGRAM...: root in its new namespaces. MOUNTS is
    # "private", "own-root" (/ is no mount point: make it one) or "none".
    mounts=$2
    shift 2
    ip link set lo up
    case $mounts in
      private) own_hosts || no_hosts ;;
      own-root)
        # The root bound onto a directory of itself and moved onto /, then
        # entered; the next stage removes the directory and returns to the
        # working directory.
        dir=$(mktemp -d)
        mount --rbind / "$dir"
        cwd=$(pwd)
        cd "$dir"
        mount --move . /
        exec chroot . "$self" --rooted "$dir" "$cwd" "$@"
        ;;
    esac
    exec "$@"
    ;;
  --rooted)
    rmdir "$2"
    cd "$3"
    shift 3
    own_hosts || no_hosts
    exec "$@"
    ;;
  --inside-user)
    # --inside-user UID GID PROGRAM...: root of a user namespace, whose mounts
    # reach no other namespace (they are slaves of the machine's).
    user=$2 group=$3
    shift 3
    ip link set lo up
    own_hosts 2>/dev/null || no_hosts
    exec unshare --user --map-user="$user" --map-group="$group" -- "$@"
    ;;
esac

# How root makes its mount namespace here: private where / is a mount point;
# where it is not (a chroot), only if no mount is shared with another
# namespace, which the test's mounts would reach (without /proc that cannot be
# told).
root_mounts() {
  if unshare --mount true 2>/dev/null; then
    echo private
  elif [ -r /proc/self/mountinfo ] && ! grep -q ' shared:' /proc/self/mountinfo; then
    echo own-root
  else
    echo none
  fi
}

# isolated exec|run PROGRAM [ARGUMENT...]
isolated() {
  how=$1
  shift
  if [ "$(id -u)" -eq 0 ]; then
    case $(root_mounts) in
      private) set -- unshare --net --mount -- "$self" --inside private "$@" ;;
      own-root) set -- unshare --net --mount --propagation unchanged -- "$self" --inside own-root "$@" ;;
      none)
        [ "$how" = run ] || echo "run_isolated: / is not a mount point and mounts may be shared or /proc is missing:" \
          "no mount namespace (its mounts could reach the machine's), the test sees this machine's /etc/hosts" >&2
        set -- unshare --net -- "$self" --inside none "$@"
        ;;
    esac
  else
    set -- unshare --user --map-root-user --net --mount --propagation unchanged -- \
      "$self" --inside-user "$(id -u)" "$(id -g)" "$@"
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
