#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sends from 8 threads at once: 2000 each, half to four channels of this
# machine, half to four channels of another machine, while the sending
# process's main thread receives and opens and closes a fifth channel. Every
# message arrives once and whole on the channel it was sent to, and every
# send reports success (kx_threads_load, e2e/threads_load.cpp).
. "$(dirname "$0")/lan.sh"
lan_start "$1" 2 nodns
program=$1/kx_threads_load
lan_service h2
mkdir "$lan_work/state"
state=$lan_work/state/shared

on_exec h2 "$program" receive "$state" >"$lan_work/h2-receive.out" 2>&1 &
receiver=$!
on h1 "$program" send 10.78.0.2 "$state" >"$lan_work/h1-send.out" 2>&1 || sent=failed
wait "$receiver" || received=failed
cat "$lan_work/h1-send.out" "$lan_work/h2-receive.out"
[ -z "${sent:-}" ] || fail "the sending machine did not receive every local message once, whole, on its channel"
[ -z "${received:-}" ] || fail "the other machine did not receive every message once, whole, on its channel"
echo "16000 sends from 8 threads arrived once, whole, on their own channels"
