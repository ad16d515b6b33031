#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A name server that answers in 1.5 s: a confirmed send by host name is
# still confirmed. The receiver looks the sender's name up within the 2 s of
# any send, off its reading thread, and the confirmation goes where the name
# leads (h2's second address, which only the name server gives), not to the
# address in the envelope.
. "$(dirname "$0")/lan.sh"
command -v python3 >/dev/null || lan_skip "needs python3"
lan_start "$1" 2
lan_dns_stop
printf '10.78.0.1 h1\n10.78.0.102 h2\n' >"$lan_work/slow-hosts"
on_exec dns python3 "$(dirname "$0")/slow_dns.py" "$lan_dns_address" 1.5 "$lan_work/slow-hosts" \
  >"$lan_work/slow-dns.out" 2>&1 &
lan_wait_for "$lan_work/slow-dns.out" '^started$' || fail "the slow name server did not start"
ip -n "$(lan_ns h2)" addr add 10.78.0.102/24 dev eth0
ip netns exec "$(lan_ns h2)" nft -f - <<'NFT'
table inet kxcount {
  counter by_name {}
  chain input { type filter hook input priority 0; ip daddr 10.78.0.102 udp dport 45054 counter name by_name; }
}
NFT
lan_service h1
lan_service h2
# The listener confirms by host name: it is of the older family (OS unset).
lan_listen h1 7

start=$(date +%s%N)
on h2 "$lan_bin/kxcall" send --host h1 --confirm 100 --timeout "$(kx_patient 10)" 7 "slow names" \
  >"$lan_work/confirmed.out" 2>&1 || fail "a confirmed send by host name with a slow name server"
echo "sent and confirmed by host name in $((($(date +%s%N) - start) / 1000000)) ms"
grep -q "confirmed by h1 (10.78.0.1)" "$lan_work/confirmed.out" || fail "no confirmation line"
by_name=$(ip netns exec "$(lan_ns h2)" nft list counter inet kxcount by_name | awk '/packets/ {print $2}')
[ "$by_name" -ge 1 ] || fail "the confirmation did not go where the name leads"
echo "a name server that answers in 1.5 s: the confirmation went by host name"
