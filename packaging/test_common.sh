# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the packaging tests: a work directory removed at exit, the
# programs they leave running ended at exit, the README's C examples, and one
# confirmed message served by an installed kxcall.
. "$(dirname "${BASH_SOURCE[0]}")/../testsupport/patience.sh"
work=$(mktemp -d)
listener=""
receiver=""

# Ends PID after asking it with SIGNAL, so that a kxcall or a README receiver
# ends its channel's relay first; only then is it killed.
stop_program() {
  local signal=$1 pid=$2
  kill "-$signal" "$pid" 2>/dev/null || true
  for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  [ -z "$listener" ] || stop_program TERM "$listener"
  [ -z "$receiver" ] || stop_program INT "$receiver"
  rm -rf "$work"
}
trap cleanup EXIT

# The ```c blocks of SOURCE_DIR/README.md into $work/example1.c, example2.c...:
# the first is the sender, the second the receiver.
extract_readme_examples() {
  awk -v dir="$work" '
    /^```c$/ { n++; inside = 1; next }
    /^```$/ { inside = 0; next }
    inside { print > (dir "/example" n ".c") }
  ' "$1/README.md"
  [ -f "$work/example1.c" ] && [ -f "$work/example2.c" ] || { echo "README has no two C examples"; exit 1; }
}

# run_readme_examples DIR LABEL: DIR/receiver must print what DIR/sender sends
# as "HH:MM:SS hello" and end cleanly on Ctrl-C. The sender runs again until
# the receiver printed its message (its channel may not be open yet), for 10 s
# at most. Failures name LABEL.
run_readme_examples() {
  local dir=$1 label=$2
  # Its relay inherits its standard error: a file, not the test's output pipe.
  "$dir/receiver" >"$work/received" 2>"$work/receiver.err" &
  receiver=$!
  for _ in $(seq 100); do
    "$dir/sender" 2>>"$work/sender.err" && grep -q ' hello$' "$work/received" && break
    kill -0 "$receiver" 2>/dev/null || break
    sleep 0.1
  done
  grep -qE '^[0-9]{2}:[0-9]{2}:[0-9]{2} hello$' "$work/received" ||
    { echo "$label: received:"; cat "$work/received" "$work/receiver.err" "$work/sender.err"; exit 1; }
  kill -INT "$receiver"
  wait "$receiver" || { echo "$label: the receiver did not end cleanly"; exit 1; }
  receiver=""
}

# check_own_libraries ROOT FILE...: each FILE loads the project's libraries
# (libkx*) from below ROOT, through its own run path (no LD_LIBRARY_PATH), and
# finds every library it needs.
check_own_libraries() {
  local root=$1 file resolved
  shift
  for file in "$@"; do
    resolved=$(env -u LD_LIBRARY_PATH ldd "$file") || { echo "ldd $file failed"; exit 1; }
    if grep -q 'not found' <<<"$resolved" ||
       grep -E '^\s*libkx' <<<"$resolved" | grep -vqF "=> $root/"; then
      echo "$file does not load its libraries from $root:"; echo "$resolved"; exit 1
    fi
  done
}

# serve_channel KXCALL CHANNEL CONFIRM TEXT: a listener started on CHANNEL
# (left running in $listener, its output in $work/listen.out) must print TEXT
# with its length once KXCALL sent it with a confirmation on CONFIRM.
serve_channel() {
  local kxcall=$1 channel=$2 confirm=$3 text=$4
  "$kxcall" listen --interval 20 "$channel" >"$work/listen.out" 2>"$work/listen.err" &
  listener=$!
  "$kxcall" send --confirm "$confirm" --timeout "$(kx_patient 10)" "$channel" "$text"
  wait_printed "$text"
}

# wait_printed TEXT: the listener prints TEXT with its length, within 5 s
# (stretched for a slow build and a busy machine).
wait_printed() {
  local text=$1
  kx_until 5 grep -q " $text\$" "$work/listen.out" || true
  grep -q " ${#text} $text\$" "$work/listen.out" ||
    { echo "listener printed:"; cat "$work/listen.out" "$work/listen.err"; exit 1; }
}
