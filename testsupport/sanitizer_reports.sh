#!/bin/sh
# SPDX-License-Identifier: MIT
# sanitizer_reports.sh PROGRAM [ARGUMENT...]
#
# Runs a test of a sanitizer build so that the findings of every process it
# starts count: the test itself, its children and the relays the library
# starts detached, whose standard error nobody reads. Each writes its reports
# into a directory of this run (log_path); after the test, any report there
# is printed and fails the test, whatever its own exit code said.
#
# Suppressions (lsan.supp beside this script) name only leaks inside system
# libraries, each with its reason.
set -u
if [ "$#" -eq 0 ]; then
  echo "usage: sanitizer_reports.sh PROGRAM [ARGUMENT...]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
reports=$(mktemp -d "${TMPDIR:-/tmp}/kx-sanitizer.XXXXXX") || exit 1
trap 'rm -rf "$reports"' EXIT
# Earlier settings from the environment come first; ours win.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$reports/asan:detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
# die_after_fork=0: tests fork children from threaded processes, and a child's
# first send starts the platform's address watcher thread, which glibc allows
# and the thread sanitizer refuses by default.
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}log_path=$reports/tsan:halt_on_error=1:die_after_fork=0:suppressions=$here/tsan.supp"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$here/lsan.supp:print_suppressions=0"

# The test dies with this shell: a CTest time-out kills only the shell.
setpriv --pdeathsig KILL -- "$@"
status=$?

# A relay that the test ended may still be writing its report as it exits.
found=""
for _ in 1 2; do
  found=$(find "$reports" -type f -size +0 2>/dev/null)
  [ -n "$found" ] && break
  sleep 0.1
done
if [ -n "$found" ]; then
  sleep 0.5
  for report in $(find "$reports" -type f -size +0 | sort); do
    echo "=== sanitizer report $(basename "$report") (the number is its process ID)" >&2
    cat "$report" >&2
  done
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
