#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs errno_table against the build's libraries: once beside the build's
# relay, then with a copy of the library in a directory where the relay
# program is missing, ends at once, or never gets ready.
#   errno_table_test.sh BIN_DIR ERRNO_TABLE
set -eu
bin=$1
table=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

LD_LIBRARY_PATH=$bin "$table" main

mkdir "$work/lib"
# The relay is looked for beside the library: only the library comes along,
# the platform stays beside the build's relay, which must not be run.
cp -L "$bin/libkxcall.so.1" "$work/lib/"
# Only the relay found beside the library copy; no other on the way.
run_alone() {
  env PATH=/nonexistent LD_LIBRARY_PATH="$work/lib:$bin" "$table" "$1"
}
if [ -e /usr/local/libexec/kx/kx ] || [ -e /usr/libexec/kx/kx ]; then
  echo "an installed relay would be found: the opening rows are skipped"
  exit 0
fi
run_alone missing
printf '#!/bin/sh\nexit 0\n' >"$work/lib/kx"
chmod +x "$work/lib/kx"
run_alone exits
printf '#!/bin/sh\nexec /bin/sleep 30\n' >"$work/lib/kx"
run_alone slow
chmod -x "$work/lib/kx"
run_alone noexec
