#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# kxsample with keys held down, under Xvfb and its own key repeat: Return,
# the keypad's Enter and Space, each held about 2 s on 受信開始 (its channel
# open), 受信終了 (no channel) and 送信開始 (to a host that does not
# resolve), show one box, which stays until a fresh press of the key closes
# it, and nothing opens after it. Every box that maps is counted (kx_xmaps
# sees a box that flashes up for a moment). Space held on 送信できたか確認する
# ticks it once, and held again unticks it once.
#
# The channels are fixed (1, 100): run it in a network namespace of its
# own, or under the lock that tests of fixed channels share.
set -euo pipefail
bin=$1 xmaps=$2 artifacts=$3
here=$(cd "$(dirname "$0")" && pwd)

. "$here/xsession.sh"
. "$here/controls.sh"
x_need_tools
x_test_frame 'PelmR(001|100)'
mkdir -p "$artifacts"

boxes_mapped() { grep -c '^map 0x[0-9a-f]* sample$' "$work/maps" || true; }

# Waits until the program has handled every event sent to it before: it
# owns the clipboard (it copied a box's text last), and answers a request
# for it in turn with the key events that came first.
x_sync() {
  xclip -selection clipboard -o >/dev/null 2>&1 || fail "the program did not answer for its clipboard"
}

# hold WINDOW X Y TABS KEY: the focus on the control TABS tabs after the box
# at (X, Y) twips, KEY held down for 2 s there (the X server repeats it).
hold() {
  local window=$1 x=$2 y=$3 tabs=$4 key=$5 i
  x_click "$window" "$x" "$y"
  for ((i = 0; i < tabs; i++)); do xdotool key --clearmodifiers Tab; done
  x_trace "holding $key"
  xdotool keydown "$key"
  sleep 2  # the hold itself
  xdotool keyup "$key"
}

# held_box NAME WINDOW X Y TABS KEY: one box after the hold, still open; a
# fresh press closes it, and no other box opens. The box's text is in its
# picture.
held_box() {
  local name=$1 window=$2 x=$3 y=$4 tabs=$5 key=$6 before box
  x_get_text "$window" "$x" "$y" >/dev/null  # the program owns the clipboard
  before=$(boxes_mapped)
  hold "$window" "$x" "$y" "$tabs" "$key"
  box=$(x_window sample 10) || fail "$key held on $name: no box stayed open"
  x_sync
  x_window_shown sample || fail "$key held on $name: the box closed by itself"
  expect "boxes shown while $key was held on $name" "$(($(boxes_mapped) - before))" 1
  x_shot "$box" "$artifacts/kxsample-held-$key-$name.png"
  x_front "$box"
  xdotool key "$key"
  x_window_gone sample 10 || fail "a fresh $key did not close the box of $name"
  x_sync
  expect "boxes shown after $key closed the box of $name" "$(($(boxes_mapped) - before))" 1
  x_window_shown sample && fail "a box opened again after $key closed the one of $name"
  return 0
}

x_start "$work/xvfb.log"
"$xmaps" >"$work/maps" 2>"$work/xmaps.err" &
kx_until 10 grep -q '^watching$' "$work/maps" || fail "kx_xmaps did not start"
x_run_sample "$bin"
x_click "$menu" "${menu_receive[@]}"
recv=$(x_window 受信側) || fail "受信 showed no receiver window"
x_click "$recv" "${recv_start[@]}"
kx_until 10 has_relay 001 || fail "受信開始 opened no channel 1"
x_click "$menu" "${menu_send[@]}"
send=$(x_window 送信側) || fail "送信 showed no sender window"
x_set_text "$send" "${send_host[@]}" "no-such-host.invalid" || fail "送り先 did not take the text"
x_set_text "$send" "${send_data[@]}" "held" || fail "送信文字 did not take the text"

for key in Return KP_Enter space; do
  x_set_text "$recv" "${recv_id[@]}" 1 || fail "受信ID did not take 1"
  held_box 受信開始 "$recv" "${recv_id[@]}" 1 "$key"
  x_set_text "$recv" "${recv_id[@]}" 7 || fail "受信ID did not take 7"
  held_box 受信終了 "$recv" "${recv_id[@]}" 2 "$key"
  held_box 送信開始 "$send" "${send_data[@]}" 1 "$key"
done

# Space on the check box (two Tabs after 送信文字): one tick opens channel
# 100, one untick ends it.
x_get_text "$send" "${send_data[@]}" >/dev/null
hold "$send" "${send_data[@]}" 2 space
x_sync
kx_until 10 has_relay 100 || fail "Space held on 送信できたか確認する did not tick it once"
x_get_text "$send" "${send_data[@]}" >/dev/null
hold "$send" "${send_data[@]}" 2 space
x_sync
kx_until 10 no_relay 100 || fail "Space held again on 送信できたか確認する did not untick it once"
x_window_shown sample && fail "the check box showed a box"
kill -0 "$sample" 2>/dev/null || fail "the program ended"
echo "Return, KP_Enter and Space held on 受信開始, 受信終了 and 送信開始 showed one box each, closed by a fresh press; Space held on the check box ticked and unticked it once; screenshots in $artifacts"
