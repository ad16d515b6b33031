#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two LAN segments joined by a router: h1, h2 (10.78.0.0/24) and g1, g2
# (10.79.0.0/24), the name server on the first, reachable from both. Sends
# by host name (from the name server) and by IPv4 address cross the router
# both ways and their confirmations come back; a broadcast, and the probe of
# `kxcall hosts`, reach the sender's own segment only. With the name server
# gone, names from the hosts file work as well.
. "$(dirname "$0")/lan.sh"
lan_start "$1" 2
lan_second_segment 2
hosts=(h1 h2 g1 g2)
for host in "${hosts[@]}"; do
  lan_service "$host"
  lan_listen "$host" 7
done
address_of() { case $1 in h*) echo "$lan_net.${1#h}" ;; g*) echo "$lan_net2.${1#g}" ;; esac; }

# By host name from the name server, across the router both ways; each
# receiver confirms to the sender's host name, which it looks up there too.
for pair in h1:g1 g2:h2; do
  from=${pair%:*} to=${pair#*:}
  on "$from" "$lan_bin/kxcall" send --host "$to" --confirm 100 --timeout "$(kx_patient 5)" 7 "named from $from" \
    >"$lan_work/named-$from.out" 2>&1 || fail "a confirmed send by name from $from to $to"
  grep -q "^confirmed by $to ($(address_of "$to"))" "$lan_work/named-$from.out" ||
    fail "$from got no confirmation from $to"
  lan_wait_for "$lan_work/$to-7.out" " $(address_of "$from") $from [0-9]* named from $from\$" ||
    fail "$to did not show the message from $from with its address and name"
done

# A broadcast stays on its segment; a message sent by address after it,
# along the road the broadcast would have taken, arrives where it did not.
on h1 "$lan_bin/kxcall" send --host '*' 7 "segment one" || fail "a broadcast from h1"
on g1 "$lan_bin/kxcall" send --host '*' --confirm 100 --wait-all 2 7 "segment two" \
  >"$lan_work/broadcast-g1.out" 2>&1 || fail "a confirmed broadcast from g1"
[ "$(grep -c '^confirmed by ' "$lan_work/broadcast-g1.out")" -eq 2 ] ||
  fail "the broadcast from g1 was not confirmed by exactly two machines"
for host in g1 g2; do
  grep -q "^confirmed by $host ($(address_of "$host"))" "$lan_work/broadcast-g1.out" || fail "no confirmation from $host"
done
for pair in h1:g1 h1:g2 g1:h1 g1:h2; do
  from=${pair%:*} to=${pair#*:}
  on "$from" "$lan_bin/kxcall" send --host "$(address_of "$to")" 7 "after the broadcast" ||
    fail "a send by address from $from to $to"
  lan_wait_for "$lan_work/$to-7.out" " $from [0-9]* after the broadcast\$" || fail "$to missed a send by address"
done
for host in "${hosts[@]}"; do
  case $host in h*) mine="segment one" other="segment two" ;; *) mine="segment two" other="segment one" ;; esac
  [ "$(grep -c " $mine\$" "$lan_work/$host-7.out")" -eq 1 ] || fail "$host did not take its segment's broadcast once"
  ! grep -q " $other\$" "$lan_work/$host-7.out" || fail "the other segment's broadcast reached $host"
done

# Who is there: each segment's own services.
version=$("$lan_bin/kxmailslotd" --version | awk '{print $2}')
for pair in h1:h1,h2 g2:g1,g2; do
  asker=${pair%:*}
  on "$asker" "$lan_bin/kxcall" hosts --timeout "$(kx_patient 1 60)" >"$lan_work/hosts-$asker.out" 2>&1 || fail "kxcall hosts on $asker"
  expected=$(tr ',' '\n' <<<"${pair#*:}" | while read -r host; do echo "$host $(address_of "$host") $version"; done)
  [ "$(sort "$lan_work/hosts-$asker.out")" = "$expected" ] ||
    fail "kxcall hosts on $asker listed other than its segment's services"
done

# Without the name server: by IPv4 address, confirmed by address (both
# sides of the NT family), and by names from the hosts file.
lan_dns_stop
on_exec g2 env OS=Windows_NT "$lan_bin/kxcall" listen --interval 20 9 >"$lan_work/g2-9.out" 2>"$lan_work/g2-9.err" &
lan_wait_for "$lan_work/g2-9.err" "listening on channel 9" 100 || fail "the listener of g2 on channel 9 did not start"
on h1 env OS=Windows_NT "$lan_bin/kxcall" send --host "$lan_net2.2" --confirm 101 --timeout "$(kx_patient 5)" 9 "by address" \
  >"$lan_work/address.out" 2>&1 || fail "a confirmed send by address from h1 to g2"
grep -q "^confirmed by g2 ($lan_net2.2)" "$lan_work/address.out" || fail "no confirmation by address from g2"
lan_wait_for "$lan_work/g2-9.out" " $lan_net.1 h1 [0-9]* by address\$" || fail "g2 did not show the message by address"

printf '%s g1\n' "$lan_net2.1" >>"/etc/netns/$(lan_ns h1)/hosts"
printf '%s h1\n' "$lan_net.1" >>"/etc/netns/$(lan_ns g1)/hosts"
on h1 "$lan_bin/kxcall" send --host g1 --confirm 100 --timeout "$(kx_patient 5)" 7 "from the hosts file" \
  >"$lan_work/hostsfile.out" 2>&1 || fail "a confirmed send by a name of the hosts file"
grep -q "^confirmed by g1 ($lan_net2.1)" "$lan_work/hostsfile.out" || fail "no confirmation by a name of the hosts file"
lan_wait_for "$lan_work/g1-7.out" " h1 [0-9]* from the hosts file\$" || fail "g1 did not take the message"
echo "across the router: by name both ways and by address, each confirmed; each broadcast and kxcall hosts kept to its segment; names from the hosts file"
