#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the sample's part of the build (component "sample": the program,
# its entry and icon; nothing that a build may send to an absolute place)
# into a temporary prefix and checks what a desktop menu reads there: the
# entry is valid, its program is installed, and its icon is installed
# scalable and at each size in a directory that tells the truth.
set -euo pipefail
build=$1
for tool in desktop-file-validate identify; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
done
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component sample >/dev/null

entry=$prefix/share/applications/kxsample.desktop
[ -f "$entry" ] || { echo "FAILED: no $entry"; exit 1; }
desktop-file-validate "$entry"

program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
[ -x "$prefix/bin/$program" ] || { echo "FAILED: Exec names $program, which is not installed in bin/"; exit 1; }

icon=$(sed -n 's/^Icon=//p' "$entry")
hicolor=$prefix/share/icons/hicolor
[ -f "$hicolor/scalable/apps/$icon.svg" ] || { echo "FAILED: no scalable icon $icon.svg"; exit 1; }
count=0
for png in "$hicolor"/*x*/apps/"$icon".png; do
  want=$(basename "$(dirname "$(dirname "$png")")")
  got=$(identify -format '%wx%h' "$png")
  [ "$got" = "$want" ] || { echo "FAILED: $png is $got"; exit 1; }
  count=$((count + 1))
done
[ "$count" -gt 0 ] || { echo "FAILED: no PNG sizes of $icon"; exit 1; }
echo "entry valid; runs $program; icon $icon scalable and at $count sizes"
