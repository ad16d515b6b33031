#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Host names whose name server fails: a send by host name, and a
# confirmation addressed by host name, each end within about two seconds
# whether the name server's port is closed or it swallows the queries, and
# the messages behind a confirmation are not held up. The confirmation
# whose name does not resolve goes to the sender's address from the envelope.
. "$(dirname "$0")/lan.sh"
lan_start "$1" 2
lan_service h1
lan_service h2
# The listener confirms by host name: it is of the older family (OS unset).
lan_listen h1 7

# While the name server answers, names work.
on h2 "$lan_bin/kxcall" send --host h1 --confirm 100 --timeout "$(kx_patient 5)" 7 "named" \
  >"$lan_work/named.out" 2>&1 || fail "a send by host name with the name server up"
grep -q "confirmed by h1 (10.78.0.1)" "$lan_work/named.out" || fail "confirmation by host name"

# Seconds that a command on a host takes, capped at 20 (the unbounded
# lookup took a minute). Timed on the host, so that entering its namespaces
# on a busy machine does not count.
seconds_on() {
  local host=$1
  shift
  on "$host" bash -c 'start=${EPOCHREALTIME/./}; timeout 20 "$@" >/dev/null 2>&1
    end=${EPOCHREALTIME/./}; echo $(((end - start) / 1000000))' seconds_on "$@"
}

for outage in closed silent; do
  if [ "$outage" = closed ]; then lan_dns_stop; else lan_dns_silence; fi
  # A send by name fails (exit 4) within about 2 s.
  took=$(seconds_on h2 "$lan_bin/kxcall" send --host h1 7 "lost")
  echo "name server $outage: a send by host name took $took s"
  [ "$took" -le 3 ] || fail "name server $outage: a send by host name took $took s"

  # Sent by address; h1 confirms to "h2", which it cannot look up now, and so
  # to h2's address from the envelope. The plain message sent right behind
  # it is read at once: the lookup does not hold the reader up.
  on_exec h2 "$lan_bin/kxcall" send --host 10.78.0.1 --confirm 100 --timeout "$(kx_patient 4)" 7 "confirm-$outage" \
    >/dev/null 2>&1 &
  confirming=$!
  lan_wait_for "$lan_work/h1-7.out" " confirm-$outage\$" || fail "name server $outage: the confirmed send did not arrive"
  on h2 "$lan_bin/kxcall" send --host 10.78.0.1 7 "behind-$outage" >/dev/null 2>&1 ||
    fail "name server $outage: a send by address"
  lan_wait_for "$lan_work/h1-7.out" " behind-$outage\$" 35 ||
    fail "name server $outage: the message behind a confirmation by host name waited"
  wait "$confirming" || fail "name server $outage: no confirmation by the envelope's address"
done
echo "sends and confirmations by host name end in time while the name server is out"
