# SPDX-License-Identifier: MIT
# Sourced by the tests that drive kxsample from outside, as a user would:
# a virtual X server of their own, windows found by their captions, clicks
# and typing through the X test extension, texts read back through the
# clipboard (select all, copy), screenshots of single windows.
#
# Positions are given in twips relative to a window's client area, as the
# window's own layout gives them; at 96 dots per inch a pixel is 15 twips.
# There is no window manager: a top-level window is its client area.

# The test programs read and write Japanese window titles and texts.
export LC_ALL=C.UTF-8
unset WAYLAND_DISPLAY QT_QPA_PLATFORM QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS QT_AUTO_SCREEN_SCALE_FACTOR QT_ENABLE_HIGHDPI_SCALING
export QT_QPA_PLATFORM=xcb

. "$(dirname "${BASH_SOURCE[0]}")/../../testsupport/patience.sh"

# No X client may hang a test: a tool that gets no answer within its time
# fails like any other (the test's own checks then report what was missing).
# The names stay those of the tools, so the calls read as a user types them.
x_tool_seconds=$(kx_patient 10)
xdotool() { timeout "$x_tool_seconds" /usr/bin/env xdotool "$@"; }
xclip() { timeout "$x_tool_seconds" /usr/bin/env xclip "$@"; }
import() { timeout $((2 * x_tool_seconds)) /usr/bin/env import "$@"; }

# Every wait here ends as soon as what it waits for shows; its seconds are a
# safety net, stretched for a slow build and a busy machine (kx_deadline,
# kx_before and kx_until of testsupport/patience.sh).

# One line per step on standard error, with the seconds since the test
# began: shown only when the test fails or runs out of time, where it tells
# how far it got.
x_began=${EPOCHREALTIME/./}
x_trace() {
  local now=${EPOCHREALTIME/./}
  printf 'x %6.2fs %s\n' "$(((now - x_began) / 10000))e-2" "$*" >&2
}

x_need_tools() {
  local tool
  for tool in Xvfb xdotool xclip import; do
    command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
  done
}

# Starts a virtual X server at 96 dots per inch on the first display number
# from 20 that is free on this machine, and sets DISPLAY; the server's log
# goes to $1. Words after the log file are a command that runs the server
# (e.g. in another host's namespace). The lock files in /tmp are what all
# network namespaces share, so the number is chosen through them (a server
# left to pick its own number looks only at its namespace's sockets and
# takes no lock). The server's pid goes to X_PID; x_stop ends it.
x_start() {
  local log=$1 number end
  shift
  for ((number = 20; number < 100; number++)); do
    [ -e "/tmp/.X$number-lock" ] && continue
    x_trace "starting Xvfb :$number"
    "$@" Xvfb ":$number" -screen 0 1280x1024x24 -dpi 96 -nolisten tcp -noreset 2>"$log" &
    X_PID=$!
    # Ready once its lock names it and it answers; a server that finds the
    # number taken meanwhile ends.
    end=$(kx_deadline 10)
    while kx_before "$end"; do
      kill -0 "$X_PID" 2>/dev/null || break
      if [ "$(tr -d ' \n' 2>/dev/null <"/tmp/.X$number-lock")" = "$X_PID" ] &&
        DISPLAY=:$number xdotool getdisplaygeometry >/dev/null 2>&1; then
        export DISPLAY=:$number
        return 0
      fi
      sleep 0.05
    done
    x_trace "Xvfb :$number did not come up"
    kill -KILL "$X_PID" 2>/dev/null || true
    wait "$X_PID" 2>/dev/null || true
  done
  echo "FAILED: Xvfb did not start"
  cat "$log"
  exit 1
}

x_stop() {
  if [ -n "${X_PID:-}" ]; then
    kill -TERM "$X_PID" 2>/dev/null || true
    wait "$X_PID" 2>/dev/null || true
    X_PID=
  fi
}

# Prints the id of the visible window whose caption is exactly $1; waits for
# it up to $2 seconds (default 10). Fails when there is none by then.
x_window() {
  local caption=$1 seconds=${2:-10} id= end
  end=$(kx_deadline "$seconds")
  while kx_before "$end"; do
    id=$(xdotool search --onlyvisible --name "^${caption}\$" 2>/dev/null | head -n 1) || true
    [ -n "$id" ] && { x_trace "window $caption is $id"; echo "$id"; return 0; }
    sleep 0.05
  done
  return 1
}

# True while a visible window with caption $1 exists.
x_window_shown() {
  [ -n "$(xdotool search --onlyvisible --name "^${1}\$" 2>/dev/null)" ]
}

# Waits up to $2 seconds (default 10) until no visible window has caption $1.
x_window_gone() {
  local caption=$1 seconds=${2:-10} end
  end=$(kx_deadline "$seconds")
  while kx_before "$end"; do
    x_window_shown "$caption" || return 0
    sleep 0.05
  done
  return 1
}

x_pixels() { echo $(($1 / 15)); }

# Raises window $1 above the others and gives it the keyboard focus: with no
# window manager, every window opens at the same place, over the others.
x_front() {
  xdotool windowraise "$1"
  xdotool windowfocus --sync "$1" 2>/dev/null || xdotool windowfocus "$1"
}

# Clicks the left button at ($2, $3) twips in window $1.
x_click() {
  local window=$1
  x_trace "click ($2, $3) in $window"
  x_front "$window"
  xdotool mousemove --window "$window" "$(x_pixels "$2")" "$(x_pixels "$3")" click 1
}

# Replaces the text of the box at ($2, $3) twips in window $1 with $4, and
# reads it back; a text that does not read back is entered again. Plain
# ASCII is typed. Other text is pasted, as an input method hands a finished
# text over: xdotool would type it through a key code remapped for each
# character, which a busy program can read before the new map.
x_set_text() {
  local attempt
  for attempt in 1 2 3; do
    x_click "$1" "$2" "$3"
    xdotool key --clearmodifiers ctrl+a BackSpace
    if [ -z "$4" ]; then
      :
    elif LC_ALL=C grep -q '^[ -~]*$' <<<"$4"; then
      xdotool type --delay 20 -- "$4"
    else
      printf '%s' "$4" | x_own_clipboard
      xdotool key --clearmodifiers ctrl+v
    fi
    [ "$(x_get_text "$1" "$2" "$3")" = "$4" ] && return 0
  done
  echo "FAILED: entering '$4' into window $1 at ($2, $3) twips did not take"
  return 1
}

# Makes standard input the clipboard's content. xclip stays behind to serve
# it until another program takes the clipboard, which an empty box never
# does: it must not hold the output of a $(...) that reads a text, or that
# would wait for it for ever.
x_own_clipboard() { xclip -selection clipboard -i >/dev/null 2>&1; }

# Prints the text of the box at ($2, $3) twips in window $1: select all and
# copy, as a user would, then read the clipboard. Home leaves the box
# showing the start of its text, unselected. A busy program takes a while to
# copy: the clipboard is read until it no longer holds the marker put there
# first (an empty box copies nothing, and reads as empty after 3 s).
x_get_text() {
  local marker="kx-nothing-copied-$$" got= end
  printf '%s' "$marker" | x_own_clipboard
  x_click "$1" "$2" "$3"
  xdotool key --clearmodifiers ctrl+a ctrl+c Home
  end=$(kx_deadline 3)
  while kx_before "$end"; do
    got=$(xclip -selection clipboard -o 2>/dev/null) || got=$marker
    [ "$got" != "$marker" ] && { printf '%s' "$got"; return 0; }
    sleep 0.05
  done
  return 0
}

# Waits up to $5 seconds until the box at ($2, $3) twips in window $1 holds
# exactly $4; prints what it last held.
x_wait_text() {
  local window=$1 x=$2 y=$3 want=$4 seconds=$5 got= end
  end=$(kx_deadline "$seconds")
  while kx_before "$end"; do
    got=$(x_get_text "$window" "$x" "$y")
    [ "$got" = "$want" ] && { printf '%s' "$got"; return 0; }
    sleep 0.15
  done
  printf '%s' "$got"
  return 1
}

# Saves window $1 as the PNG file $2.
x_shot() {
  x_trace "screenshot of $1 to $2"
  x_front "$1"
  sleep 0.2
  import -window "$1" "$2"
}

# Relays of this network namespace whose command line names a relay inbox
# matching the extended regular expression $1 (PelmR012, PelmR(001|100)).
relays_matching() {
  local self p
  self=$(readlink /proc/$$/ns/net)
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = kx ] || continue
    [ "$(readlink "$p/ns/net" 2>/dev/null)" = "$self" ] || continue
    tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -Eq "$1" && echo "${p#/proc/}"
  done
  return 0
}

# has_relay NNN / no_relay NNN: whether a relay of this namespace serves
# channel NNN (three digits: 001, 012, 100).
has_relay() { [ -n "$(relays_matching "PelmR$1")" ]; }
no_relay() { [ -z "$(relays_matching "PelmR$1")" ]; }

# The frame of a test that runs the program once: a work folder ($work)
# whose files fail() prints, and at exit the script's jobs and the relays
# matching $1 (as relays_matching takes it) ended, the X server stopped and
# the folder removed. expect WHAT GOT WANT fails unless GOT is WANT.
x_test_frame() {
  x_frame_relays=$1
  work=$(mktemp -d)
  trap x_frame_cleanup EXIT
  fail() {
    echo "FAILED: $*"
    local f
    for f in "$work"/*; do echo "--- $(basename "$f")"; cat "$f"; done
    exit 1
  }
  expect() { [ "$2" = "$3" ] || fail "$1 is '$2', not '$3'"; }
}
x_frame_cleanup() {
  local p
  for p in $(jobs -p); do kill -TERM "$p" 2>/dev/null || true; done
  relays_matching "$x_frame_relays" | xargs -r kill -TERM 2>/dev/null || true
  x_stop
  rm -rf "$work"
}

# x_run_sample BIN: BIN/kxsample started on the X server (its output in
# $work/sample.out and sample.err, its pid in $sample), its menu window's id
# in $menu once it shows.
x_run_sample() {
  "$1/kxsample" >"$work/sample.out" 2>"$work/sample.err" &
  sample=$!
  menu=$(x_window MENU) || fail "no menu window"
}
