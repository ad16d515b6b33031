#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Segments of 1000 and 2000 machines, played by two namespaces on a veth
# pair: "peers" holds an address for each machine (10.79.0.1 on, a /16)
# and segment_peers.py answers and confirms from every one of them; "me"
# (10.79.255.254) runs the real service and kxcall.
#
#   - kxcall hosts with the default options lists each of 1000, then 2000
#     machines whose answers come spread over 250 ms;
#   - 1000 askers on distinct addresses probe the real service at once (it
#     has the system's default send buffer, as the unit without a raised
#     net.core.wmem_max): each is answered once, and its stop line counts
#     every answer as sent, none lost;
#   - a confirmed broadcast collects the confirmations of 1000 machines
#     with --wait-all's own interval; the time to the last one is printed.
. "$(dirname "$0")/lan.sh"
lan_bin=$1
peers=$(dirname "$0")/segment_peers.py
[ "$(id -u)" -eq 0 ] || lan_skip "needs root to make network namespaces"
for tool in ip unshare python3; do
  command -v "$tool" >/dev/null || lan_skip "needs $tool"
done
trap lan_cleanup EXIT
lan_work=$(mktemp -d)
me_address=10.79.255.254
first=10.79.0.1
version=$("$lan_bin/kxmailslotd" --version | awk '{print $2}')
lan_add_namespace me
lan_add_namespace peers
lan_host_files me
ip -n "$(lan_ns me)" link add eth0 type veth peer name eth0 netns "$(lan_ns peers)"
ip -n "$(lan_ns me)" addr add "$me_address/16" brd + dev eth0
python3 -c '
import ipaddress, sys
start = int(ipaddress.IPv4Address(sys.argv[1]))
for i in range(int(sys.argv[2])):
    print(f"addr add {ipaddress.IPv4Address(start + i)}/16 brd + dev eth0")
' "$first" 2000 | ip -n "$(lan_ns peers)" -batch -
ip -n "$(lan_ns me)" link set eth0 up
ip -n "$(lan_ns peers)" link set eth0 up

# Plays COUNT machines on the peers' side until the case stops it.
peers_start() {
  : >"$lan_work/peers.out"
  ip netns exec "$(lan_ns peers)" python3 "$peers" answer "$1" "$first" "$version" \
    >"$lan_work/peers.out" 2>"$lan_work/peers.err" &
  echo $! >"$lan_work/peers.pid"
  lan_wait_for "$lan_work/peers.out" '^ready$' || fail "the machines of the segment did not start"
}
peers_stop() {
  kill -TERM "$(cat "$lan_work/peers.pid")" 2>/dev/null || true
  wait "$(cat "$lan_work/peers.pid")" 2>/dev/null || true
}

for count in 1000 2000; do
  peers_start "$count"
  on me "$lan_bin/kxcall" hosts >"$lan_work/hosts-$count.out" 2>"$lan_work/hosts-$count.err" ||
    fail "kxcall hosts with $count machines"
  listed=$(grep -c "^m[0-9]* 10\.79\.[0-9]*\.[0-9]* $version\$" "$lan_work/hosts-$count.out" || true)
  [ "$listed" -eq "$count" ] || fail "kxcall hosts listed $listed of $count machines"
  [ "$(sort -u "$lan_work/hosts-$count.out" | wc -l)" -eq "$count" ] || fail "a machine listed twice"
  echo "kxcall hosts listed all $count machines"
  peers_stop
done

# The real service, 1000 askers at once: one neighbour entry each on its side.
thresh=$(cat /proc/sys/net/ipv4/neigh/default/gc_thresh3 2>/dev/null || echo 0)
if [ "$thresh" -lt 1200 ]; then
  echo "1000 askers skipped: net.ipv4.neigh.default.gc_thresh3 is $thresh, the neighbour table holds fewer"
else
  lan_service me
  # The service as the unit runs it without a raised net.core.wmem_max.
  kill -TERM "$(cat "$lan_work/me-service.pid")"
  wait "$(cat "$lan_work/me-service.pid")" 2>/dev/null || true
  : >"$lan_work/me-service.out"
  : >"$lan_work/me-service.err"
  on_exec me "$lan_bin/kxmailslotd" --send-buffer 0 >>"$lan_work/me-service.out" 2>>"$lan_work/me-service.err" &
  echo $! >"$lan_work/me-service.pid"
  lan_wait_for "$lan_work/me-service.out" '^ready$' || fail "the mailslot service did not start"
  ip netns exec "$(lan_ns peers)" python3 "$peers" ask 1000 "$first" "$me_address" >"$lan_work/ask.out" ||
    fail "the askers"
  cat "$lan_work/ask.out"
  grep -q '^answered 1000 of 1000, 0 answered twice$' "$lan_work/ask.out" || fail "not every asker was answered once"
  lan_service_stop me
  grep 'stopping: answers' "$lan_work/me-service.err"
  grep -Eq 'stopping: answers 1000 sent \([0-9]+ after waiting for room in the send buffer\), 0 lost' \
    "$lan_work/me-service.err" || fail "the service did not count every answer as sent"
fi

# 1000 confirmations of one broadcast, each machine's within its tick.
lan_service me
peers_start 1000
on me bash -c 'start=$(date +%s%N); "$0" send --host "*" --confirm 100 --wait-all 4 7 "confirm, everyone" |
  python3 "$1" stamp "$start"' "$lan_bin/kxcall" "$peers" >"$lan_work/confirmed.out" 2>"$lan_work/confirmed.err" || fail "a confirmed broadcast"
confirmations=$(grep -c ' confirmed by m' "$lan_work/confirmed.out" || true)
[ "$confirmations" -eq 1000 ] || fail "$confirmations of 1000 confirmations within 4 s"
[ "$(awk '{print $4}' "$lan_work/confirmed.out" | sort -u | wc -l)" -eq 1000 ] || fail "a machine confirmed twice"
echo "1000 confirmations: the first after $(head -1 "$lan_work/confirmed.out" | awk '{print $1}') ms," \
  "the last after $(tail -1 "$lan_work/confirmed.out" | awk '{print $1}') ms"
peers_stop
