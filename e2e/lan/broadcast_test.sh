#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Broadcast: a send to host "*" reaches the channel on every machine of the
# LAN segment that runs the mailslot service, the sender's own included,
# exactly once each, and a confirmed broadcast brings one confirmation per
# machine. The remote size limit holds for it.
. "$(dirname "$0")/lan.sh"
lan_start "$1" 4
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
sleep 0.3
for host in "${hosts[@]}"; do
  [ "$(grep -c " 10.78.0.1 h1 11 to everyone\$" "$lan_work/$host-7.out")" -eq 1 ] ||
    fail "$host did not take the broadcast exactly once"
done
[ "$(grep -c '^confirmed by ' "$lan_work/confirmed.out")" -eq 4 ] || fail "not four confirmations"
for i in 1 2 3 4; do
  grep -q "^confirmed by h$i (10.78.0.$i)" "$lan_work/confirmed.out" || fail "no confirmation from h$i"
done
echo "one broadcast reached all four machines once each; four confirmations came back"
