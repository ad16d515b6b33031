# SPDX-License-Identifier: MIT
# Sourced by the tests that drive kxsample: where a user clicks, the middle
# of each control, in twips from the client area's corner, as the windows'
# layout places them (a control inside the frame counts from the frame).

# MENU: 受信, 送信
menu_receive=(2032 637) menu_send=(2032 1762)
# 受信側: 受信ID, 受信開始, 受信終了, then the read-only fields
recv_id=(3022 975) recv_start=(1875 1605) recv_end=(3112 1605)
recv_time=(3247 2707) recv_ip=(3247 3022) recv_host=(3247 3330) recv_size=(2752 3600) recv_data=(3157 4282)
# 送信側: 送り先, 受信ID, データ, 送信開始, 送信確認 (Frame1 at 3060, 3105), 送信状況
send_host=(3967 1402) send_id=(3360 1807) send_data=(3270 2572) send_start=(2235 3472)
send_confirm=(3300 3765) send_status=(2010 4005)
