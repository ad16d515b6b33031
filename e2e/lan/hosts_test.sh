#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Who is there: `kxcall hosts` lists every machine of the LAN segment whose
# mailslot service answers (host name, address, version), the machine it
# runs on included, and leaves out one whose service is stopped. It stops
# listening once the answers have stopped coming, long before its time-out.
. "$(dirname "$0")/lan.sh"
lan_start "$1" 4
for host in h1 h2 h3 h4; do lan_service "$host"; done
version=$("$lan_bin/kxmailslotd" --version | awk '{print $2}')

on h1 "$lan_bin/kxcall" hosts >"$lan_work/all.out" 2>&1 || fail "kxcall hosts"
for i in 1 2 3 4; do
  grep -qx "h$i 10.78.0.$i $version" "$lan_work/all.out" || fail "h$i is missing from the list"
done
[ "$(wc -l <"$lan_work/all.out")" -eq 4 ] || fail "the list has other lines"

lan_service_stop h3
start=$(date +%s%N)
on h2 "$lan_bin/kxcall" hosts --timeout 20 >"$lan_work/three.out" 2>&1 || fail "kxcall hosts without h3"
took_ms=$((($(date +%s%N) - start) / 1000000))
echo "kxcall hosts --timeout 20 ended after $took_ms ms"
[ "$took_ms" -lt 10000 ] || fail "kxcall hosts listened for $took_ms ms after the answers had stopped"
! grep -q "^h3 " "$lan_work/three.out" || fail "a stopped service answered"
[ "$(wc -l <"$lan_work/three.out")" -eq 3 ] || fail "the other three are not all listed"
echo "kxcall hosts listed the four services, then the three still running"
