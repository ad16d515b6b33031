#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every machine of a LAN sends to others at once, confirmed: each host sends
# SENDS messages to random other hosts, half of them by host name (through
# the name server), half by IPv4 address, each with `--confirm auto`, while
# every host listens. Every send must be confirmed (exit 0), round after
# round. KX_LAN_HOSTS sets the size (40 here; 250 by hand), KX_LAN_SENDS the
# sends per host and round (10), KX_LAN_ROUNDS the rounds (1; 4 by hand).
. "$(dirname "$0")/lan.sh"
count=${KX_LAN_HOSTS:-40}
sends=${KX_LAN_SENDS:-10}
rounds=${KX_LAN_ROUNDS:-1}
lan_start "$1" "$count"
hosts=()
for i in $(seq "$count"); do hosts+=("h$i"); done

# Services and listeners start side by side, then each is waited for.
lan_services "${hosts[@]}"
for host in "${hosts[@]}"; do lan_listen_start "$host" 7 --interval 5; done
for host in "${hosts[@]}"; do lan_listen_wait "$host" 7; done

# One host's round: its sends one after the other, a line per send with
# the target and kxcall's exit code (a script of its own: the hosts' shell
# passes no exported functions on).
cat >"$lan_work/sender.sh" <<'SENDER'
self=$1 round=$2 bin=$3 net=$4 count=$5 sends=$6 timeout=$7
for ((k = 0; k < sends; k++)); do
  target=$(((RANDOM % (count - 1)) + 1))
  [ "$target" -ge "$self" ] && target=$((target + 1))
  if ((k % 2 == 0)); then by=h$target; else by=$net.$target; fi
  "$bin/kxcall" send --host "$by" --confirm auto --timeout "$timeout" 7 "h$self round $round send $k to $by" >/dev/null 2>&1
  echo "$by $?"
done
SENDER

# Each confirmation's wait (10 s by default) is a safety net: stretched.
confirm_timeout=$(kx_patient 10)
total_confirmed=0
for round in $(seq "$rounds"); do
  start=$(date +%s%N)
  pids=()
  for i in $(seq "$count"); do
    on_exec "h$i" bash "$lan_work/sender.sh" "$i" "$round" "$lan_bin" "$lan_net" "$count" "$sends" \
      "$confirm_timeout" >"$lan_work/h$i-round.out" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || fail "a sender failed"; done
  ms=$((($(date +%s%N) - start) / 1000000))
  confirmed=$(cat "$lan_work"/h*-round.out | grep -c ' 0$' || true)
  expected=$((count * sends))
  echo "round $round: $confirmed of $expected sends confirmed ($count hosts, $sends each, half by name), ${ms} ms"
  if [ "$confirmed" -ne "$expected" ]; then
    grep -v ' 0$' "$lan_work"/h*-round.out | head -20
    fail "round $round: $((expected - confirmed)) of $expected sends not confirmed"
  fi
  total_confirmed=$((total_confirmed + confirmed))
done
echo "$count machines sending to each other by name and by address: $total_confirmed of $total_confirmed confirmed in $rounds round(s)"
