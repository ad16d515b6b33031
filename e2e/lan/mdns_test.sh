#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A LAN without a name server, whose machines run Avahi: a send by bare host
# name and the confirmation that goes back by host name both find their
# machine as NAME.local through multicast DNS.
. "$(dirname "$0")/lan.sh"
lan_start "$1" 3 nodns
for host in h1 h2 h3; do
  printf '' >"/etc/netns/$(lan_ns "$host")/resolv.conf"
  lan_mdns "$host"
  lan_service "$host"
done
# Avahi announces each name a moment after it starts.
names_known() { on h2 getent hosts h1.local >/dev/null 2>&1 && on h1 getent hosts h2.local >/dev/null 2>&1; }
lan_until 100 names_known || true
on h2 getent hosts h1.local >/dev/null 2>&1 || fail "Avahi did not answer for h1.local"
lan_listen h1 7
on h2 "$lan_bin/kxcall" send --host h1 --confirm 100 --timeout "$(kx_patient 5)" 7 "by multicast name" \
  >"$lan_work/send.out" 2>&1 || fail "send by bare host name over multicast DNS"
grep -q "confirmed by h1 (10.78.0.1)" "$lan_work/send.out" || fail "the confirmation by host name"
lan_wait_for "$lan_work/h1-7.out" " 10.78.0.2 h2 17 by multicast name\$" || fail "the listener's line"
echo "bare host names found their machines through multicast DNS, both ways"
