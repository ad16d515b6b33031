#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two machines on one: network namespaces alpha and beta joined by a veth
# pair, each with its own host name, its own hosts file and its own mailslot
# service. A listener on alpha (an NT-family process) takes messages that
# beta sends by host name and by address. Its confirmations go back by host
# name to a sender of the older family and by address to an NT-family one:
# once alpha's hosts file sends "beta" astray, only the second still arrives.
# Needs root; skipped (exit 77) otherwise.
set -euo pipefail
bin=$1
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null || ! command -v unshare >/dev/null; then
  echo "skipped: needs root, ip and unshare to make network namespaces"
  exit 77
fi

tag=$$
a=kxlanA$tag
b=kxlanB$tag
work=$(mktemp -d)
. "$(dirname "$0")/../testsupport/patience.sh"
emptied() { [ -z "$(ip netns pids "$a" 2>/dev/null)$(ip netns pids "$b" 2>/dev/null)" ]; }
cleanup() {
  for ns in "$a" "$b"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -TERM 2>/dev/null || true
  done
  kx_until 3 emptied || true
  for ns in "$a" "$b"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns delete "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  rm -rf "$work"
}
trap cleanup EXIT

if ! ip netns add "$a" 2>/dev/null || ! ip netns add "$b" 2>/dev/null; then
  echo "skipped: this machine does not let us make network namespaces"
  exit 77
fi
ip link add "va$tag" type veth peer name "vb$tag"
ip link set "va$tag" netns "$a"
ip link set "vb$tag" netns "$b"
ip -n "$a" addr add 10.77.0.1/24 dev "va$tag"
ip -n "$b" addr add 10.77.0.2/24 dev "vb$tag"
for ns in "$a" "$b"; do
  ip -n "$ns" link set lo up
  mkdir -p "/etc/netns/$ns"
  printf '127.0.0.1 localhost\n10.77.0.1 alpha\n10.77.0.2 beta\n' >"/etc/netns/$ns/hosts"
done
ip -n "$a" link set "va$tag" up
ip -n "$b" link set "vb$tag" up

# Runs a command on a machine: its network namespace (with its hosts file)
# and a UTS namespace carrying its host name. No display: relays log.
on() {
  local ns=$1 name=$2
  shift 2
  ip netns exec "$ns" unshare --uts env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
    sh -c 'hostname "$0"; exec "$@"' "$name" "$@"
}

on "$a" alpha "$bin/kxmailslotd" >"$work/a-service.out" 2>"$work/a-service.err" &
on "$b" beta "$bin/kxmailslotd" >"$work/b-service.out" 2>"$work/b-service.err" &
fail() {
  echo "FAILED: $*"
  for f in "$work"/*; do echo "--- $(basename "$f")"; cat "$f"; done
  exit 1
}
services_ready() { grep -q ready "$work/a-service.out" 2>/dev/null && grep -q ready "$work/b-service.out" 2>/dev/null; }
kx_until 5 services_ready || fail "the services did not start"

on "$a" alpha env OS=Windows_NT "$bin/kxcall" listen --interval 20 7 >"$work/listen.out" 2>"$work/listen.err" &
kx_until 5 grep -q "listening on channel 7" "$work/listen.err" || fail "the listener did not start"

# By host name; the confirmation goes back to beta by its host name.
on "$b" beta "$bin/kxcall" send --host alpha --confirm 100 --timeout "$(kx_patient 10)" 7 "by name" \
  >"$work/send1.out" 2>"$work/send1.err" || fail "send by host name"
grep -q "confirmed by alpha (10.77.0.1)" "$work/send1.out" || fail "confirmation by host name"

# From now on alpha resolves "beta" to an address where nobody listens: a
# confirmation addressed by host name is lost, one addressed by IP arrives.
printf '127.0.0.1 localhost\n10.77.0.1 alpha\n10.77.0.99 beta\n' >"/etc/netns/$a/hosts"

# By address, between NT-family processes: the confirmation is addressed to
# beta's IP text.
on "$b" beta env OS=Windows_NT "$bin/kxcall" send --host 10.77.0.1 --confirm 101 --timeout "$(kx_patient 10)" 7 \
  "by address" >"$work/send2.out" 2>"$work/send2.err" || fail "send by address"
grep -q "confirmed by alpha (10.77.0.1)" "$work/send2.out" || fail "confirmation by address"

# The older family is confirmed by host name, which now leads nowhere.
if on "$b" beta "$bin/kxcall" send --host alpha --confirm 102 --timeout 2 7 "lost" \
  >"$work/send3.out" 2>"$work/send3.err"; then
  fail "a confirmation addressed by the wrong host name arrived"
fi

# More than 320 bytes cannot go to another machine.
long=$(printf 'x%.0s' $(seq 321))
if on "$b" beta "$bin/kxcall" send --host alpha 7 "$long" 2>/dev/null; then fail "321 bytes were sent"; fi

three_lines() { [ "$(wc -l <"$work/listen.out")" -ge 3 ]; }
kx_until 3 three_lines || true
grep -q " 10.77.0.2 beta 7 by name$" "$work/listen.out" || fail "listener line for the send by name"
grep -q " 10.77.0.2 beta 10 by address$" "$work/listen.out" || fail "listener line for the send by address"
grep -q " 10.77.0.2 beta 4 lost$" "$work/listen.out" || fail "listener line for the unconfirmed send"
echo "alpha received from beta by name and by address; confirmations came back by name and by address"
