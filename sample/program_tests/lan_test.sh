#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# kxsample on two machines of a LAN: each host runs the program on an Xvfb
# of its own. The receiver window of h1 holds channel 1; the sender window of
# h2, its confirmation channel 100 ticked, sends to h1 by host name and then
# by address, and each time its status turns to "送信完了" once h1's
# receiver has read the text, which it shows with h2's address and name.
# Screenshots of both windows go to the artifacts folder.
#
# The hosts are network namespaces on one bridge (the LAN harness); root
# only, skipped (exit 77) otherwise.
set -euo pipefail
bin=$1 lan_harness=$2 artifacts=$3
here=$(cd "$(dirname "$0")" && pwd)

. "$lan_harness"
. "$here/xsession.sh"
. "$here/controls.sh"
lan_start "$bin" 2
x_need_tools
mkdir -p "$artifacts"
lan_service h1
lan_service h2

# expect WHAT GOT WANT
expect() { [ "$2" = "$3" ] || fail "$1 is '$2', not '$3'"; }

# The program on a host, on a display of that host. The tools that drive it
# run here and reach the display through its socket file.
x_start "$lan_work/h1-x.log" on_exec h1
display1=$DISPLAY
x_start "$lan_work/h2-x.log" on_exec h2
display2=$DISPLAY
on_exec h1 env DISPLAY="$display1" QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8 "$bin/kxsample" \
  >"$lan_work/h1-sample.out" 2>"$lan_work/h1-sample.err" &
on_exec h2 env DISPLAY="$display2" QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8 "$bin/kxsample" \
  >"$lan_work/h2-sample.out" 2>"$lan_work/h2-sample.err" &

export DISPLAY=$display1
menu1=$(x_window MENU) || fail "no menu window on h1"
x_click "$menu1" "${menu_receive[@]}"
recv=$(x_window 受信側) || fail "no receiver window on h1"
x_click "$recv" "${recv_start[@]}"

export DISPLAY=$display2
menu2=$(x_window MENU) || fail "no menu window on h2"
x_click "$menu2" "${menu_send[@]}"
send=$(x_window 送信側) || fail "no sender window on h2"
x_click "$send" "${send_confirm[@]}"

# destination, text
while read -r destination text; do
  export DISPLAY=$display2
  x_set_text "$send" "${send_host[@]}" "$destination" || fail "a box did not take the typed text"
  x_set_text "$send" "${send_data[@]}" "$text" || fail "a box did not take the typed text"
  x_click "$send" "${send_start[@]}"
  status=$(x_wait_text "$send" "${send_status[@]}" "送信完了" 8) ||
    fail "sent to $destination: 送信状況 stayed '$status'"
  export DISPLAY=$display1
  expect "h1's データ" "$(x_get_text "$recv" "${recv_data[@]}")" "$text"
  expect "h1's IP" "$(x_get_text "$recv" "${recv_ip[@]}")" "$(printf '%-16s' 10.78.0.2)"
  expect "h1's 端末名" "$(x_get_text "$recv" "${recv_host[@]}")" "$(printf '%-41s' h2)"
done <<'SENDS'
h1 by name
10.78.0.1 by address
SENDS

x_click "$recv" "${recv_id[@]}"
x_shot "$recv" "$artifacts/kxsample-lan-receiver-h1.png"
export DISPLAY=$display2
x_click "$send" "${send_id[@]}"
x_shot "$send" "$artifacts/kxsample-lan-sender-h2.png"
echo "h2's sender window reached h1's receiver window by host name and by address, and was confirmed both times"
