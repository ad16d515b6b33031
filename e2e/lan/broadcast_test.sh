#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Broadcast: a send to host "*" reaches the channel on every machine of the
# LAN segment that runs the mailslot service, the sender's own included,
# exactly once each, and a confirmed broadcast brings one confirmation per
# machine. The remote size limit holds for it. h1 sends from an address
# added without a broadcast address (no brd): its broadcasts go to the
# subnet's, 10.78.0.255, not to its own address.
. "$(dirname "$0")/lan.sh"
lan_start "$1" 4
ip -n "$(lan_ns h1)" addr del 10.78.0.1/24 dev eth0
ip -n "$(lan_ns h1)" addr add 10.78.0.1/24 dev eth0
ip -n "$(lan_ns h1)" -4 addr show dev eth0 | grep -q 'inet 10.78.0.1/24 scope' || fail "h1's address has a broadcast address"
hosts=(h1 h2 h3 h4)
for host in "${hosts[@]}"; do
  lan_service "$host"
  lan_listen "$host" 7
done

on h1 "$lan_bin/kxcall" send --host '*' 7 "to everyone" || fail "a broadcast"
on h1 "$lan_bin/kxcall" send --host '*' --confirm 100 --wait-all 2 7 "confirm, everyone" \
  >"$lan_work/confirmed.out" 2>"$lan_work/confirmed.err" || fail "a confirmed broadcast"
long=$(printf 'x%.0s' $(seq 321))
if on h1 "$lan_bin/kxcall" send --host '*' 7 "$long" 2>/dev/null; then fail "321 bytes were broadcast"; fi

for host in "${hosts[@]}"; do
  lan_wait_for "$lan_work/$host-7.out" " confirm, everyone\$" || fail "$host missed the confirmed broadcast"
done
# Each host took the confirmed broadcast after the first: a second copy of
# the first would have come before it.
for host in "${hosts[@]}"; do
  [ "$(grep -c " 10.78.0.1 h1 11 to everyone\$" "$lan_work/$host-7.out")" -eq 1 ] ||
    fail "$host did not take the broadcast exactly once"
done
[ "$(grep -c '^confirmed by ' "$lan_work/confirmed.out")" -eq 4 ] || fail "not four confirmations"
for i in 1 2 3 4; do
  grep -q "^confirmed by h$i (10.78.0.$i)" "$lan_work/confirmed.out" || fail "no confirmation from h$i"
done
# kxcall hosts broadcasts its probe the same way.
on h1 "$lan_bin/kxcall" hosts >"$lan_work/hosts.out" 2>&1 || fail "kxcall hosts"
[ "$(grep -c '^h[1-4] 10.78.0.[1-4] ' "$lan_work/hosts.out")" -eq 4 ] || fail "kxcall hosts from h1 did not list all four"
echo "one broadcast from an address without brd reached all four machines once each; four confirmations came back"
