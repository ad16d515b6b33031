#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The mailslot service is patient with a datagram whose inbox does not exist
# yet: it arrives once the channel opens a moment later, while datagrams for
# other inboxes go on meanwhile; one whose inbox never comes is dropped
# after about two seconds and logged once.
. "$(dirname "$0")/lan.sh"
lan_start "$1" 2
lan_service h1
lan_listen h1 7

on h2 "$lan_bin/kxcall" send --host h1 9 "early" || fail "send to a channel not open yet"
on h2 "$lan_bin/kxcall" send --host h1 11 "nobody" || fail "send to a channel that never opens"
on h2 "$lan_bin/kxcall" send --host h1 7 "meanwhile" || fail "send to an open channel"
# Delivered while the service still waits for the inboxes of the other two:
# before it gives up on the one that never comes.
lan_wait_for "$lan_work/h1-7.out" " meanwhile\$" || fail "the datagram for an open channel did not arrive"
! grep -q "PelmR011" "$lan_work/h1-service.err" || fail "a waiting datagram held up another inbox's"
lan_listen h1 9
lan_wait_for "$lan_work/h1-9.out" " early\$" 30 || fail "the datagram did not wait for its inbox"

lan_wait_for "$lan_work/h1-service.err" "for 'PelmR011': no such inbox" 40 ||
  fail "the datagram whose inbox never came was not dropped"
# Stopped, the service has written every line it will.
lan_service_stop h1
[ "$(grep -c "PelmR011" "$lan_work/h1-service.err")" -eq 1 ] || fail "the drop was logged more than once"
echo "the service waited for an inbox, went on with others, and dropped once what never came"
