#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# kxsample as a user runs it: under Xvfb, driven from outside with clicks and
# typing. The receiver window opens channel 1 and reads what `kxcall send`
# sends it (kxcall's delivery confirmation proves the read); the sender
# window sends to a `kxcall listen`, then, with its confirmation channel 100
# ticked, "こんにちは" to its own application's receiver, and its status turns
# to "送信完了". Screenshots of the three windows go to the artifacts folder.
# Closing the menu ends the program's relays while the other windows stay;
# the program ends with status 0 once they are closed.
#
# The channels are fixed (1, 7, 100, 101): run it in a network namespace of
# its own, or under the lock that tests of fixed channels share.
set -euo pipefail
bin=$1 xclose=$2 artifacts=$3
here=$(cd "$(dirname "$0")" && pwd)

. "$here/xsession.sh"
. "$here/controls.sh"
x_need_tools
x_test_frame 'PelmR(001|100)'
mkdir -p "$artifacts"

# The relays of the program's two channels, 1 and 100.
relays() { relays_matching 'PelmR(001|100)'; }

x_start "$work/xvfb.log"
x_run_sample "$bin"

# 受信 twice: one receiver window.
x_click "$menu" "${menu_receive[@]}"
recv=$(x_window 受信側) || fail "受信 showed no receiver window"
x_click "$menu" "${menu_receive[@]}"

# 受信開始 with the initial ID 1; kxcall's confirmation comes once the
# receiver window has read the message. Reading the ID makes the program
# answer a copy, which it does only after the second click: a second
# receiver window would be shown by then.
expect "the receiver's ID" "$(x_get_text "$recv" "${recv_id[@]}")" 1
expect "the number of receiver windows" "$(xdotool search --onlyvisible --name '^受信側$' | wc -l)" 1
x_shot "$menu" "$artifacts/kxsample-menu.png"
x_click "$recv" "${recv_start[@]}"
"$bin/kxcall" send --confirm 101 --timeout "$(kx_patient 10)" 1 "from kxcall" >"$work/send.out" 2>"$work/send.err" ||
  fail "kxcall got no confirmation from the receiver window"
grep -q "^confirmed by " "$work/send.out" || fail "kxcall's confirmation line"
expect "データ" "$(x_get_text "$recv" "${recv_data[@]}")" "from kxcall"
expect "受信サイズ" "$(x_get_text "$recv" "${recv_size[@]}")" 11
expect "端末名" "$(x_get_text "$recv" "${recv_host[@]}")" "$(printf '%-41s' "$(hostname)")"
time_text=$(x_get_text "$recv" "${recv_time[@]}")
[[ "$time_text" =~ ^[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\ $ ]] || fail "時間 is '$time_text'"
ip_text=$(x_get_text "$recv" "${recv_ip[@]}")
[[ "$ip_text" =~ ^[0-9.]+\ +$ && ${#ip_text} -eq 16 ]] || fail "IP is '$ip_text'"

# 送信 and a plain send to a listener on channel 7.
x_click "$menu" "${menu_send[@]}"
send=$(x_window 送信側) || fail "送信 showed no sender window"
"$bin/kxcall" listen 7 >"$work/listen.out" 2>"$work/listen.err" &
listener=$!
kx_until 10 grep -q listening "$work/listen.err" || fail "the listener did not start"
x_set_text "$send" "${send_id[@]}" 7 || fail "a box did not take the typed text"
x_set_text "$send" "${send_data[@]}" "hello from the sender window" || fail "a box did not take the typed text"
x_click "$send" "${send_start[@]}"
kx_until 10 grep -q "hello from the sender window$" "$work/listen.out" || true
grep -q " 28 hello from the sender window$" "$work/listen.out" || fail "the listener did not get the sender window's text"
kill -TERM "$listener"
wait "$listener" || true
expect "送信状況 after a plain send" "$(x_get_text "$send" "${send_status[@]}")" "送信"

# With confirmation, to the receiver window of the same program.
x_click "$send" "${send_confirm[@]}"
x_set_text "$send" "${send_id[@]}" 1 || fail "a box did not take the typed text"
x_set_text "$send" "${send_data[@]}" "こんにちは" || fail "a box did not take the typed text"
x_click "$send" "${send_start[@]}"
status=$(x_wait_text "$send" "${send_status[@]}" "送信完了" 5) || fail "送信状況 stayed '$status'"
expect "データ of the receiver" "$(x_get_text "$recv" "${recv_data[@]}")" "こんにちは"
expect "受信サイズ of the receiver" "$(x_get_text "$recv" "${recv_size[@]}")" 15
# The focus back in the ID boxes and the pointer away, then the pictures.
x_click "$recv" "${recv_id[@]}"
x_click "$send" "${send_id[@]}"
xdotool mousemove 1200 1000
x_shot "$recv" "$artifacts/kxsample-receiver.png"
x_shot "$send" "$artifacts/kxsample-sender.png"

# Closing the menu ends both channels; the program runs on with its windows.
expect "the relays before the menu closes" "$(relays | wc -l)" 2
"$xclose" "$menu"
x_window_gone MENU 5 || fail "the menu window did not close"
no_relays() { [ -z "$(relays)" ]; }
kx_until 10 no_relays || true
[ -z "$(relays)" ] || fail "relays still run after the menu closed: $(relays)"
kill -0 "$sample" 2>/dev/null || fail "the program ended with its menu window"
x_window_shown 受信側 && x_window_shown 送信側 || fail "the working windows closed with the menu"
"$xclose" "$recv"
"$xclose" "$send"
ended() { ! kill -0 "$1" 2>/dev/null; }
kx_until 10 ended "$sample" || true
kill -0 "$sample" 2>/dev/null && fail "the program runs on after its last window closed"
code=0
wait "$sample" || code=$?
expect "the program's exit status" "$code" 0
echo "receiver read kxcall's message and confirmed it; the sender reached the listener and, confirmed, its own receiver; screenshots in $artifacts"
