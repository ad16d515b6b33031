#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A lossy link: datagrams to another machine are fire-and-forget. With half
# of them dropped on the way, every send still reports success, and what
# arrives arrives whole, once and in order; nothing retries the rest.
. "$(dirname "$0")/lan.sh"
lan_start "$1" 2
lan_service h1
lan_listen h1 7
lan_loss h1 50

on h2 bash -c 'for i in $(seq 40); do "$0" send --host 10.78.0.1 7 "message $i" || exit 1; done' \
  "$lan_bin/kxcall" || fail "a send reported failure on a lossy link"
# The link whole again, a last message shows that the service has delivered
# everything sent before it.
ip netns exec "$(lan_ns h1)" nft delete table inet kxloss
on h2 "$lan_bin/kxcall" send --host 10.78.0.1 7 "the last" || fail "a send after the loss"
lan_wait_for "$lan_work/h1-7.out" " the last\$" || fail "the message after the loss did not arrive"
got=$(grep -c ' message [0-9]*$' "$lan_work/h1-7.out" || true)
[ "$got" -gt 0 ] && [ "$got" -lt 40 ] || fail "$got of 40 arrived with half of them dropped"
# Whole, once, in order: the numbers that arrived only rise.
grep -o ' message [0-9]*$' "$lan_work/h1-7.out" | awk '{print $2}' | sort -nc || fail "out of order"
[ "$(grep -o ' message [0-9]*$' "$lan_work/h1-7.out" | sort -u | wc -l)" -eq "$got" ] || fail "a message arrived twice"
echo "$got of 40 arrived over a link that drops half; every send reported success"
