#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A crowded LAN of 100 machines. When every machine asks who is there at the
# same moment, each still gets the whole list: the
# services answer each asker, spread over a moment, and each asker listens
# while answers come. A confirmed broadcast from one
# machine to the 100 listeners brings back all 100 confirmations within
# --wait-all's 2 seconds: its confirmation channel's relay polls often.
. "$(dirname "$0")/lan.sh"
count=${KX_LAN_HOSTS:-100}
lan_start "$1" "$count"
hosts=()
for i in $(seq "$count"); do hosts+=("h$i"); done

# Services and listeners start side by side, then each is waited for.
lan_services "${hosts[@]}"

# Everybody asks at once. Each asker ends once no new answer came for a
# moment; its time limit (3 s by default) is only a cap, stretched for a slow
# build and a busy machine, where 100 machines share this one's processors.
hosts_timeout=$(kx_patient 3 60)  # kxcall hosts takes at most 60
complete=0
version=$("$lan_bin/kxmailslotd" --version | awk '{print $2}')
pids=()
for host in "${hosts[@]}"; do
  on_exec "$host" "$lan_bin/kxcall" hosts --timeout "$hosts_timeout" >"$lan_work/$host-hosts.out" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || fail "a kxcall hosts failed"; done
for host in "${hosts[@]}"; do
  listed=$(grep -c "^h[0-9]* 10\.78\.0\.[0-9]* $version\$" "$lan_work/$host-hosts.out" || true)
  [ "$listed" -eq "$count" ] && complete=$((complete + 1))
done
echo "$complete of $count lists complete"
[ "$complete" -eq "$count" ] || fail "$((count - complete)) of $count lists are incomplete"
rm -f "$lan_work"/*-hosts.out

for host in "${hosts[@]}"; do lan_listen_start "$host" 7; done
for host in "${hosts[@]}"; do lan_listen_wait "$host" 7; done
on h1 "$lan_bin/kxcall" send --host '*' --confirm 100 --wait-all 2 7 "confirm, everyone" \
  >"$lan_work/confirmed.out" 2>"$lan_work/confirmed.err" || fail "a confirmed broadcast"
confirmations=$(grep -c '^confirmed by ' "$lan_work/confirmed.out" || true)
[ "$confirmations" -eq "$count" ] || fail "$confirmations of $count confirmations within 2 s"
[ "$(grep '^confirmed by ' "$lan_work/confirmed.out" | sort -u | wc -l)" -eq "$count" ] || fail "a machine confirmed twice"
echo "$count machines asking at once each listed all $count; $count confirmations came within 2 s"
