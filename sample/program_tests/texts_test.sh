#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# kxsample's texts at their edges, under Xvfb, driven from outside: lines
# with a tab pasted into 送信文字 go out on one line (a kxcall listener gets
# them, blanks for the breaks); 510 × x and two 4-byte emoji, sent through a
# real channel, show as the 510 x that fit whole in the receiver's 512
# bytes; a full-width plus and minus in 受信ID read as signs (＋１２ opens
# channel 12, and so does １２０ｅ－１; －３０００００００００ is out of the
# 32-bit range).
#
# The channels are fixed (1, 7, 12, 101): run it in a network namespace of
# its own, or under the lock that tests of fixed channels share.
set -euo pipefail
bin=$1 artifacts=$2
here=$(cd "$(dirname "$0")" && pwd)

. "$here/xsession.sh"
. "$here/controls.sh"
x_need_tools
x_test_frame 'PelmR(001|012|120)'
mkdir -p "$artifacts"

x_start "$work/xvfb.log"
x_run_sample "$bin"
x_click "$menu" "${menu_receive[@]}"
recv=$(x_window 受信側) || fail "受信 showed no receiver window"
x_click "$menu" "${menu_send[@]}"
send=$(x_window 送信側) || fail "送信 showed no sender window"

# Lines pasted between typed words: one line, each break and the tab a blank.
"$bin/kxcall" listen 7 >"$work/listen.out" 2>"$work/listen.err" &
listener=$!
kx_until 10 grep -q listening "$work/listen.err" || fail "the listener did not start"
x_set_text "$send" "${send_id[@]}" 7 || fail "受信ID did not take 7"
x_set_text "$send" "${send_data[@]}" "<>" || fail "送信文字 did not take the text"
x_click "$send" "${send_data[@]}"
xdotool key --clearmodifiers End Left
printf 'line1\nline2\tTab' | x_own_clipboard
xdotool key --clearmodifiers ctrl+v
expect "送信文字 after the paste" "$(x_get_text "$send" "${send_data[@]}")" "<line1 line2 Tab>"
x_click "$send" "${send_start[@]}"
kx_until 10 grep -q " 17 <line1 line2 Tab>$" "$work/listen.out" ||
  fail "the listener did not get the pasted lines on one line: $(cat "$work/listen.out")"
kill -TERM "$listener"
wait "$listener" || true
x_shot "$send" "$artifacts/kxsample-texts-sender.png"

# Channel 1 (受信ID 1): 510 × x and 😀😀 (4 bytes each), 518 bytes; the
# receiver's 512 bytes end inside the first emoji.
x_click "$recv" "${recv_start[@]}"
kx_until 10 has_relay 001 || fail "受信開始 opened no channel 1"
xs=$(printf 'x%.0s' {1..510})
"$bin/kxcall" send --confirm 101 --timeout "$(kx_patient 10)" 1 "$xs😀😀" >"$work/send.out" 2>"$work/send.err" ||
  fail "kxcall got no confirmation from the receiver window"
expect "データ of the cut message" "$(x_get_text "$recv" "${recv_data[@]}")" "$xs"
expect "受信サイズ of the cut message" "$(x_get_text "$recv" "${recv_size[@]}")" 512
# The picture shows the end of the text, where the cut is.
x_click "$recv" "${recv_data[@]}"
xdotool key --clearmodifiers End
xdotool mousemove 1200 1000
x_shot "$recv" "$artifacts/kxsample-texts-receiver-cut.png"
x_click "$recv" "${recv_end[@]}"

# ＋１２ opens channel 12, whose message the window reads; so does
# １２０ｅ－１ (12, not 120: the minus is the exponent's sign).
for id in "＋１２" "１２０ｅ－１"; do
  x_set_text "$recv" "${recv_id[@]}" "$id" || fail "受信ID did not take $id"
  x_click "$recv" "${recv_start[@]}"
  kx_until 10 has_relay 012 || fail "受信開始 with $id opened no channel 12"
  no_relay 120 || fail "受信開始 with $id opened channel 120"
  "$bin/kxcall" send --confirm 101 --timeout "$(kx_patient 10)" 12 "read as 12: $id" >"$work/send.out" 2>"$work/send.err" ||
    fail "kxcall got no confirmation from the receiver window on channel 12 ($id)"
  expect "データ on channel 12" "$(x_get_text "$recv" "${recv_data[@]}")" "read as 12: $id"
  x_click "$recv" "${recv_end[@]}"
  kx_until 10 no_relay 012 || fail "受信終了 with $id left channel 12 open"
done

# －３０００００００００ is -3000000000, out of the 32-bit range: the range
# box (its picture), where a minus read as the end of the number would give
# channel 0 and the already-started box.
x_set_text "$recv" "${recv_id[@]}" "－３０００００００００" || fail "受信ID did not take the minus"
x_click "$recv" "${recv_start[@]}"
box=$(x_window sample 10) || fail "受信開始 with a full-width minus showed no box"
x_shot "$box" "$artifacts/kxsample-texts-minus-box.png"
x_front "$box"
xdotool key Return
x_window_gone sample 10 || fail "Return did not close the box"
kill -0 "$sample" 2>/dev/null || fail "the program ended"
echo "pasted lines went out on one line; the cut message showed its 510 whole x; ＋１２ and １２０ｅ－１ opened channel 12; the full-width minus gave the range box; screenshots in $artifacts"
