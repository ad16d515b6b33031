#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# kxsample from the keyboard, under Xvfb, driven from outside: Return on the
# focused button presses it (受信 and 送信 of the menu, 受信開始, 受信終了,
# 送信開始), and full-width digits typed into 受信ID (１２) open channel 12,
# whose messages the receiver then reads. A focus is reached as a user
# reaches it: a click into the box before the button, then Tab.
#
# The channels are fixed (7, 12, 101): run it in a network namespace of its
# own, or under the lock that tests of fixed channels share.
set -euo pipefail
bin=$1 artifacts=$2
here=$(cd "$(dirname "$0")" && pwd)

. "$here/xsession.sh"
. "$here/controls.sh"
x_need_tools
x_test_frame PelmR012
mkdir -p "$artifacts"

# Types $4 into the box at ($2, $3) twips of window $1 key by key, as an
# input method's committed digits arrive, and reads it back; xdotool maps
# a character outside the keyboard map to a spare key code first, which a
# busy program may read before the new map: typed again then.
type_text() {
  local attempt
  for attempt in 1 2 3; do
    x_click "$1" "$2" "$3"
    xdotool key --clearmodifiers ctrl+a BackSpace
    xdotool type --delay 50 -- "$4"
    [ "$(x_get_text "$1" "$2" "$3")" = "$4" ] && return 0
  done
  return 1
}

# Gives the focus to the control after the box at ($2, $3) of window $1 in
# the tab order and presses Return there.
return_after() {
  x_click "$1" "$2" "$3"
  xdotool key --clearmodifiers Tab
  x_trace "Return on the control after ($2, $3) in $1"
  xdotool key --clearmodifiers Return
}

x_start "$work/xvfb.log"
x_run_sample "$bin"

# The menu's focus starts on 受信; Tab takes it to 送信.
x_front "$menu"
xdotool key --clearmodifiers Return
recv=$(x_window 受信側) || fail "Return on 受信 showed no receiver window"
x_front "$menu"
xdotool key --clearmodifiers Tab
x_shot "$menu" "$artifacts/kxsample-keyboard-menu.png"  # the focus on 送信
x_front "$menu"
xdotool key --clearmodifiers Return
send=$(x_window 送信側) || fail "Return on 送信 showed no sender window"

# １２ typed into 受信ID, Return on 受信開始: channel 12, whose message the
# window reads (kxcall's confirmation proves the read).
type_text "$recv" "${recv_id[@]}" "１２" || fail "受信ID did not take the typed １２"
return_after "$recv" "${recv_id[@]}"
kx_until 10 has_relay 012 || fail "Return on 受信開始 with １２ opened no channel 12"
"$bin/kxcall" send --confirm 101 --timeout "$(kx_patient 10)" 12 "to twelve" >"$work/send.out" 2>"$work/send.err" ||
  fail "kxcall got no confirmation from the receiver window on channel 12"
expect "データ" "$(x_get_text "$recv" "${recv_data[@]}")" "to twelve"
# The focus back on 受信開始 for the picture.
x_click "$recv" "${recv_id[@]}"
xdotool key --clearmodifiers Tab
xdotool mousemove 1200 1000
x_shot "$recv" "$artifacts/kxsample-keyboard-receiver.png"

# Return on 受信終了 (two Tabs from the box) ends channel 12.
x_click "$recv" "${recv_id[@]}"
xdotool key --clearmodifiers Tab Tab Return
kx_until 10 no_relay 012 || fail "Return on 受信終了 left channel 12 open"

# Return on 送信開始 (after データ) sends to a listener on channel 7.
"$bin/kxcall" listen 7 >"$work/listen.out" 2>"$work/listen.err" &
listener=$!
kx_until 10 grep -q listening "$work/listen.err" || fail "the listener did not start"
x_set_text "$send" "${send_id[@]}" 7 || fail "a box did not take the typed text"
x_set_text "$send" "${send_data[@]}" "sent with Return" || fail "a box did not take the typed text"
return_after "$send" "${send_data[@]}"
kx_until 10 grep -q " 16 sent with Return$" "$work/listen.out" ||
  fail "Return on 送信開始 did not reach the listener"
expect "送信状況" "$(x_get_text "$send" "${send_status[@]}")" "送信"
kill -TERM "$listener"
wait "$listener" || true
kill -0 "$sample" 2>/dev/null || fail "the program ended"
echo "Return pressed 受信, 送信, 受信開始, 受信終了 and 送信開始; １２ opened channel 12 and read its message; screenshots in $artifacts"
