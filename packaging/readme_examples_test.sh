#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The C examples of the README build against the build tree and work: the
# receiver prints what the sender sends and, on Ctrl-C, ends its relay.
set -euo pipefail
source_dir=$1
bin=$2
# shellcheck source=packaging/test_common.sh
source "$(dirname "$0")/test_common.sh"

extract_readme_examples "$source_dir"

includes=(-I"$source_dir/library/include" -I"$source_dir/kxwin/include" -I"$bin/../include")
# A sanitizer build names its compiler and flags, which its libraries need.
cc=(${KX_EXAMPLE_CC:-cc} ${KX_EXAMPLE_CFLAGS:-})
"${cc[@]}" -Wall -Wextra -Werror "${includes[@]}" "$work/example1.c" -L"$bin" -lkxcall -o "$work/sender"
"${cc[@]}" -Wall -Wextra -Werror "${includes[@]}" "$work/example2.c" -L"$bin" -lkxcall -lkxwin -o "$work/receiver"

unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
export LD_LIBRARY_PATH=$bin PATH=$bin:$PATH
run_readme_examples "$work" "README examples"
if "$bin/kxcall" send 7 after 2>/dev/null; then echo "channel 7 still has a relay"; exit 1; fi
echo "README examples: sent, received, relay ended"
