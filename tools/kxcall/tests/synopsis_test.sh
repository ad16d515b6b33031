#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README shows the synopsis that kxcall --help prints, line for line.
set -euo pipefail
program=$1
readme=$2
help_lines=$("$program" --help | sed -n '1,/^$/p' | sed -e '/^$/d' -e 's/^usage: //' -e 's/^ *//')
readme_lines=$(sed -n '/<!-- kxcall synopsis/,/^[^ ]/p' "$readme" | sed -n 's/^    //p')
if [ "$help_lines" != "$readme_lines" ]; then
  echo "kxcall --help:"; printf '%s\n' "$help_lines"
  echo "README:"; printf '%s\n' "$readme_lines"
  exit 1
fi
echo "the README shows the synopsis of kxcall --help"
