# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by test scripts. kx_patient SECONDS prints SECONDS (a whole number)
# stretched as kxtest::patient_ms stretches a wait's safety net: by the
# build's slowness (KX_TEST_TIME_SCALE, which sanitizer builds set) and by
# how much more work the machine has than processors (1 to 4 times), so that
# a wait for a line, a file or a window runs out only when it truly hangs.
# Not for waits meant to run out, nor for a bound that the test checks. A
# second argument caps the result (an option's own limit).
kx_patient() {
  awk -v seconds="$1" -v cap="${2:-0}" -v scale="${KX_TEST_TIME_SCALE:-1}" -v processors="$(nproc)" 'BEGIN {
    load = 0
    if ((getline line < "/proc/loadavg") > 0) { split(line, field, " "); load = field[1] }
    busy = processors > 0 ? load / processors : 1
    if (busy < 1) busy = 1
    if (busy > 4) busy = 4
    if (scale < 1) scale = 1
    stretched = seconds * scale * busy
    whole = int(stretched)
    if (whole < stretched) whole++
    if (cap > 0 && whole > cap) whole = cap
    print whole
  }'
}

# kx_deadline SECONDS prints the time, in milliseconds of the epoch, at which
# a wait of SECONDS (stretched as kx_patient stretches them) runs out;
# kx_before DEADLINE is true until then. Deadlines, not counts of polls: a
# count would stretch with the time each poll takes on a busy machine.
kx_deadline() { local now=${EPOCHREALTIME/./}; echo $((now / 1000 + $(kx_patient "$1") * 1000)); }
kx_before() { local now=${EPOCHREALTIME/./}; ((now / 1000 < $1)); }

# kx_until SECONDS COMMAND...: runs COMMAND until it succeeds, for at most
# SECONDS stretched as kx_patient stretches them; false when it never did.
kx_until() {
  local end
  end=$(kx_deadline "$1")
  shift
  until "$@"; do
    kx_before "$end" || return 1
    sleep 0.05
  done
}
