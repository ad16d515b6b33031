#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A service that has fallen behind and is then stopped delivers what it took
# before it exits: 300 datagrams held in its socket while it could not run
# all reach their live inbox after SIGTERM, those for an inbox that never
# comes are given their patience and counted, and the stop line says so.
# Started again, it serves as before.
. "$(dirname "$0")/lan.sh"
lan_start "$1" 2
lan_service h1
lan_listen h1 7
ip netns exec "$(lan_ns h1)" nft -f - <<'NFT'
table inet kxcount {
  counter arrived {}
  chain input { type filter hook input priority 0; udp dport 45054 counter name arrived; }
}
NFT
arrived() { ip netns exec "$(lan_ns h1)" nft list counter inet kxcount arrived | awk '/packets/ {print $2}'; }

# A message as a relay inbox takes it: the datagram's header, an envelope
# that asks for no confirmation (ConfirmChannel -1), a body.
zeros68=$(printf '\\x00%.0s' $(seq 68))
envelope="$zeros68\\xff\\xff\\xff\\xff\\x00\\x00\\x00\\x00"
service=$(cat "$lan_work/h1-service.pid")
kill -STOP "$service"
lan_datagrams h2 10.78.0.1 300 "KXMS\\x01\\x08PelmR007${envelope}kept"
lan_datagrams h2 10.78.0.1 5 "KXMS\\x01\\x08PelmR011${envelope}nobody"
all_arrived() { [ "$(arrived)" -ge 305 ]; }
lan_until 100 all_arrived || true
[ "$(arrived)" -eq 305 ] || fail "$(arrived) of 305 datagrams reached h1"

kill -TERM "$service"
kill -CONT "$service"
wait "$service" || fail "the service did not stop with 0"
stop_line=$(grep 'stopping:' "$lan_work/h1-service.err") || fail "no stop line"
echo "$stop_line"
[[ $stop_line == *"300 delivered (0 after waiting for their inbox, 300 after the signal to stop); 0 not delivered (0 still waiting, 0 left in the socket)"* ]] ||
  fail "the stop line does not count the 300"
[[ $stop_line == *"5 for no inbox"* ]] || fail "the stop line does not count the 5 without an inbox"

# Every one of the 300 reaches the listener.
all_read() { [ "$(grep -c ' kept$' "$lan_work/h1-7.out")" -ge 300 ]; }
lan_until 300 all_read || true
[ "$(grep -c ' kept$' "$lan_work/h1-7.out")" -eq 300 ] || fail "$(grep -c ' kept$' "$lan_work/h1-7.out") of 300 read"

lan_service h1
on h2 "$lan_bin/kxcall" send --host h1 7 "after the restart" || fail "a send after the restart"
lan_wait_for "$lan_work/h1-7.out" " after the restart\$" 30 || fail "the restarted service did not deliver"
echo "a stopped service delivered the 300 it held, counted the 5 it could not, and served again"
