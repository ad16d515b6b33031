#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A keyed LAN: h1, h2 and h3 share a LAN key, h4 runs an unkeyed service and
# h5 a service with another key. Sends by name and by address, their
# confirmations and a broadcast travel between the keyed hosts, and each
# receiver sees them verified with the sender's own name and address; a
# local sender's message is not verified. Untagged datagrams (h4), ones
# tagged with the other key (h5), a captured datagram sent again, and the
# same datagram sent to another keyed host are each dropped and counted. In
# transition mode h2 also takes h4's message, unverified. During a key
# rotation the old and the new key id are both taken.
. "$(dirname "$0")/lan.sh"
lan_start "$1" 5
command -v python3 >/dev/null || lan_skip "needs python3"
here=$(dirname "$0")
# The keys in a folder of their own: a failing case shows the files of $lan_work.
keys=$lan_work/keys
mkdir -m 700 "$keys"

head -c 32 /dev/urandom >"$keys/lan.key"
{ printf 'kxlan1 1 '; od -An -tx1 -N32 /dev/urandom | tr -d ' \n'; echo; } >"$keys/other.key"
chmod 600 "$keys/lan.key" "$keys/other.key"

# A host's own submission socket: the hosts share one file system.
socket_of() { echo "$lan_work/$1.sock"; }
kon() {
  local host=$1
  shift
  on "$host" env KX_MAILSLOTD_SOCKET="$(socket_of "$host")" "$@"
}
keyed_service() {
  local host=$1 key=$2
  shift 2
  : >"$lan_work/$host-service.out"
  on_exec "$host" "$lan_bin/kxmailslotd" --lan-key "$key" --submit-socket "$(socket_of "$host")" "$@" \
    >>"$lan_work/$host-service.out" 2>>"$lan_work/$host-service.err" &
  echo $! >"$lan_work/$host-service.pid"
  lan_wait_for "$lan_work/$host-service.out" '^ready$' || fail "the keyed service of $host did not start"
}
keyed_listen() {
  local host=$1 channel=$2
  on_exec "$host" env KX_MAILSLOTD_SOCKET="$(socket_of "$host")" "$lan_bin/kxcall" listen --interval 20 "$channel" \
    >"$lan_work/$host-$channel.out" 2>"$lan_work/$host-$channel.err" &
  lan_wait_for "$lan_work/$host-$channel.err" "listening on channel $channel" ||
    fail "kxcall listen on $host did not start"
}
# The keyed totals a host's service logged when it stopped (stopped by the
# caller's shell: a command substitution cannot wait for the service).
totals_of() {
  # -a: a dropped datagram's bytes in the log must not make it a binary file.
  grep -aE 'kxmailslotd: keyed: .* verified' "$lan_work/$1-service.err" | tail -n 1
}

for host in h1 h2 h3; do keyed_service "$host" "$keys/lan.key"; done
lan_service h4
keyed_service h5 "$keys/other.key"
for host in h1 h2 h3 h4 h5; do keyed_listen "$host" 7; done

# By name, confirmed, and by address; the confirmations come back keyed.
kon h1 "$lan_bin/kxcall" send --host h2 --confirm 100 --timeout "$(kx_patient 5)" 7 "by name" >"$lan_work/confirm.out" 2>&1 ||
  fail "a confirmed send by name from h1 to h2"
lan_wait_for "$lan_work/h2-7.out" '^verified [0-9:]+ 10\.78\.0\.1 h1 7 by name$' || fail "h2: not verified from h1"
kon h1 "$lan_bin/kxcall" send --host 10.78.0.3 7 "by address" || fail "a send by address"
lan_wait_for "$lan_work/h3-7.out" '^verified [0-9:]+ 10\.78\.0\.1 h1 10 by address$' || fail "h3: not verified"
# Every keyed host once, the unkeyed and the other key's none.
kon h3 "$lan_bin/kxcall" send --host '*' 7 "to everyone" || fail "a broadcast"
for host in h1 h2 h3; do
  lan_wait_for "$lan_work/$host-7.out" '^verified [0-9:]+ 10\.78\.0\.3 h3 11 to everyone$' ||
    fail "$host missed the keyed broadcast"
done
# A local sender's message is never verified.
kon h2 "$lan_bin/kxcall" send 7 "from here" || fail "a local send"
lan_wait_for "$lan_work/h2-7.out" '^[0-9:]+ [0-9.]+ h2 9 from here$' || fail "h2's own message"
# Discovery answers only the keyed hosts.
kon h1 "$lan_bin/kxcall" hosts >"$lan_work/hosts.out" 2>&1 || fail "kxcall hosts on a keyed host"
[ "$(grep -c '^h[1-3] 10.78.0.[1-3] ' "$lan_work/hosts.out")" -eq 3 ] || fail "kxcall hosts did not list h1..h3"
grep -q '^h[45] ' "$lan_work/hosts.out" && fail "kxcall hosts listed a host without the key"

# Outsiders: h4 unkeyed, h5 with another key.
on h4 "$lan_bin/kxcall" send --host 10.78.0.2 7 "unkeyed" || fail "h4's send"
on h5 env KX_MAILSLOTD_SOCKET="$(socket_of h5)" "$lan_bin/kxcall" send --host 10.78.0.2 7 "other key" || fail "h5's send"
# A datagram recorded on the segment, sent again to h2 and to h3.
on h2 python3 "$here/capture.py" eth0 "$lan_work/captured" 10 >"$lan_work/capture.out" 2>&1 &
capture=$!
lan_wait_for "$lan_work/capture.out" capturing || fail "the capture did not start"
kon h1 "$lan_bin/kxcall" send --host 10.78.0.2 7 "captured" || fail "the send to capture"
wait "$capture" || fail "nothing captured"
lan_wait_for "$lan_work/h2-7.out" ' h1 8 captured$' || fail "the captured message did not arrive once"
on h4 python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); d=open(sys.argv[1],"rb").read()
for to in ("10.78.0.2", "10.78.0.3"): s.sendto(d, (to, 45054))' "$lan_work/captured"
# Each drop reason's first datagram is logged as it is dropped.
lan_wait_for "$lan_work/h2-service.err" 'dropped a untagged datagram from 10\.78\.0\.4' || fail "h2: h4's datagram"
lan_wait_for "$lan_work/h2-service.err" 'dropped a tag that does not verify .* from 10\.78\.0\.5' ||
  fail "h2: h5's datagram"
lan_wait_for "$lan_work/h2-service.err" 'dropped a replayed datagram' || fail "h2: the replay"
lan_wait_for "$lan_work/h3-service.err" 'dropped a tag that does not verify' || fail "h3: the redirected datagram"
for host in h2 h3; do
  grep -q 'unkeyed$\|other key$' "$lan_work/$host-7.out" && fail "$host took an outsider's message"
done
[ "$(grep -c ' captured$' "$lan_work/h2-7.out")" -eq 1 ] || fail "the replayed datagram was delivered again"
grep -q ' captured$' "$lan_work/h3-7.out" && fail "the redirected datagram was delivered to h3"
grep -q 'by name\|to everyone' "$lan_work/h4-7.out" "$lan_work/h5-7.out" && fail "a keyed message reached an outsider"
lan_service_stop h2
lan_service_stop h3
h2=$(totals_of h2) || fail "h2's service logged no keyed totals as it stopped"
h3=$(totals_of h3) || fail "h3's service logged no keyed totals as it stopped"
echo "h2: $h2"
echo "h3: $h3"
[[ $h2 =~ dropped\ 1\ untagged, ]] || fail "h2 did not count h4's untagged datagram"
[[ $h2 =~ ,\ 1\ for\ a\ bad\ tag,\ 1\ replayed ]] || fail "h2 did not count the other key's datagram and the replay"
[[ $h3 =~ ,\ 1\ for\ a\ bad\ tag, ]] || fail "h3 did not count the redirected datagram"

# Transition mode: h2 takes the unkeyed host's message too, unverified, and
# a keyed one still verified.
keyed_service h2 "$keys/lan.key" --transition
keyed_listen h2 8
on h4 "$lan_bin/kxcall" send --host 10.78.0.2 8 "unkeyed, taken" || fail "h4's send in transition"
kon h1 "$lan_bin/kxcall" send --host h2 8 "keyed, taken" || fail "h1's send in transition"
lan_wait_for "$lan_work/h2-8.out" '^[0-9:]+ 10\.78\.0\.4 h4 14 unkeyed, taken$' || fail "transition: h4's message"
lan_wait_for "$lan_work/h2-8.out" '^verified [0-9:]+ 10\.78\.0\.1 h1 12 keyed, taken$' || fail "transition: h1's message"
# Rotation: h3 takes the new key first (it signs with key id 2) and the old
# one second; h1 holds only the old key for a while. h1's sends still reach
# h3 verified, h3's are refused by h1 for their unknown key id until h1 has
# the new file too.
old_hex=$(od -An -tx1 -v "$keys/lan.key" | tr -d ' \n')
{ printf 'kxlan1 2 '; od -An -tx1 -N32 /dev/urandom | tr -d ' \n'; echo; echo "kxlan1 1 $old_hex  # the old key"; } \
  >"$keys/rotated.key"
chmod 600 "$keys/rotated.key"
keyed_service h3 "$keys/rotated.key"
grep -q 'signing with key id 2' "$lan_work/h3-service.err" || fail "h3 does not sign with the new key"
keyed_listen h1 9
keyed_listen h3 9
kon h1 "$lan_bin/kxcall" send --host h3 9 "old key" || fail "h1's send with the old key"
lan_wait_for "$lan_work/h3-9.out" '^verified [0-9:]+ 10\.78\.0\.1 h1 7 old key$' || fail "rotation: h3 refused the old key"
kon h3 "$lan_bin/kxcall" send --host h1 9 "new key, too soon" || fail "h3's send with the new key"
lan_wait_for "$lan_work/h1-service.err" 'dropped a unknown key id datagram from 10\.78\.0\.3' ||
  fail "rotation: h1 did not refuse the key it does not hold"
lan_service_stop h1
keyed_service h1 "$keys/rotated.key"
kon h3 "$lan_bin/kxcall" send --host h1 9 "new key" || fail "h3's send after h1 rotated"
lan_wait_for "$lan_work/h1-9.out" '^verified [0-9:]+ 10\.78\.0\.3 h3 7 new key$' || fail "rotation: h1 with both keys"
grep -q 'too soon' "$lan_work/h1-9.out" && fail "h1 took a datagram of a key it did not hold"

echo "keyed hosts reached each other verified; untagged, other-key, replayed and redirected datagrams were dropped and counted"
