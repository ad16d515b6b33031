#!/usr/bin/env bash
# Benchmark on the LAN harness, run by hand as root (not a test):
#
#   e2e/lan/lan_bench.sh BUILD/bin [COUNT]
#
# 1. One-way latency from h2 to h1's inbox: raw UDP against KXSendData by
#    IPv4 and by host name (through the name server), in the same run
#    (lan_bench, COUNT messages of each kind, default 500).
# 2. A confirmed broadcast on four hosts: the time from the send until the
#    fourth confirmation has been read, relays at 10 ms, five rounds.
. "$(dirname "$0")/lan.sh"
count=${2:-500}
lan_start "$1" 4
for host in h1 h2 h3 h4; do lan_service "$host"; done

on_exec h1 "$lan_bin/lan_bench" receive "$count" >"$lan_work/receive.out" 2>&1 &
receiver=$!
lan_wait_for "$lan_work/receive.out" '^ready$' || fail "the receiver did not start"
on h2 "$lan_bin/lan_bench" send 10.78.0.1 h1 "$count" || fail "the sender"
wait "$receiver" || fail "the receiver"
grep -v '^ready$' "$lan_work/receive.out"

for host in h1 h2 h3 h4; do lan_listen "$host" 8 --interval 10; done
times=()
for round in 1 2 3 4 5; do
  start=$(date +%s%N)
  last=$(on h1 "$lan_bin/kxcall" send --host '*' --confirm 100 --interval 10 --wait-all 2 8 "round $round" |
    while read -r line; do echo "$(date +%s%N) $line"; done | sed -n 4p | cut -d' ' -f1)
  [ -n "$last" ] || fail "round $round: fewer than four confirmations"
  times+=($(((last - start) / 1000000)))
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n | tr '\n' ' ')
echo "confirmed broadcast, 4 hosts, relays at 10 ms: ms to the fourth confirmation: $sorted(median $(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p))"
