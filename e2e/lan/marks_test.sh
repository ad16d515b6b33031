#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Library inboxes (PelmS...) take messages only from their relay: the name
# takes no connection, so the service cannot deliver a datagram addressed to
# one and it cannot take the place of a relayed message, while relay inboxes
# take datagrams as before. A flood
# of junk costs the service's log a few lines, not one per datagram.
. "$(dirname "$0")/lan.sh"
lan_start "$1" 2
lan_service h1
lan_listen h1 7

# An envelope's worth of blanks, then a body: looks like a message.
lan_datagrams h2 10.78.0.1 1 'KXMS\001\010PelmS007%-76sintruder' x
on h2 "$lan_bin/kxcall" send --host h1 7 "relayed" || fail "send to the relay inbox"
lan_wait_for "$lan_work/h1-7.out" " relayed\$" || fail "the relayed message did not arrive"
# Dropped once the service has waited for such an inbox in vain; from then
# on it cannot arrive any more.
lan_wait_for "$lan_work/h1-service.err" "for 'PelmS007': no such inbox" ||
  fail "the refusal was not logged"
! grep -q intruder "$lan_work/h1-7.out" || fail "a datagram reached a library inbox"

lan_datagrams h2 10.78.0.1 3000 'junk'
# The service takes datagrams in order: once a message sent behind the junk
# is delivered, it has read the junk.
on h2 "$lan_bin/kxcall" send --host h1 7 "behind the junk" || fail "send behind the junk"
lan_wait_for "$lan_work/h1-7.out" " behind the junk\$" || fail "the message behind the junk did not arrive"
lan_service_stop h1
grep -q "^kxmailslotd: stopping:" "$lan_work/h1-service.err" || fail "the service did not log its totals"
lines=$(wc -l <"$lan_work/h1-service.err")
[ "$lines" -le 6 ] || fail "3000 junk datagrams made $lines log lines"
grep -Eq "dropped [0-9]+ more datagrams in the last 10 s: malformed" "$lan_work/h1-service.err" ||
  fail "the junk was not counted"
echo "a library inbox refused the network; junk was counted in a few lines"
