#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's C examples built against a staged /usr install the two ways
# an application's build finds the libraries: pkg-config and a CMake project
# with find_package(kxcall CONFIG). Each pair then talks through the staged
# relay.
set -euo pipefail
source_dir=$1
staged=$2
# shellcheck source=packaging/test_common.sh
source "$(dirname "$0")/test_common.sh"

extract_readme_examples "$source_dir"
mv "$work/example1.c" "$work/sender.c"
mv "$work/example2.c" "$work/receiver.c"

multiarch=$(gcc -print-multiarch)
libdir=$staged/usr/lib/$multiarch

# pkg-config, as the README shows it, with the staging root as sysroot.
export PKG_CONFIG_SYSROOT_DIR=$staged PKG_CONFIG_LIBDIR=$libdir/pkgconfig
[ "$(pkg-config --modversion kxcall)" = "$(pkg-config --modversion kxwin)" ] ||
  { echo "kxcall.pc and kxwin.pc disagree on the version"; exit 1; }
mkdir "$work/pc"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror "$work/sender.c" $(pkg-config --cflags --libs kxcall) -o "$work/pc/sender"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror "$work/receiver.c" $(pkg-config --cflags --libs kxcall kxwin) \
  -o "$work/pc/receiver"

# A CMake project of the application's own.
mkdir "$work/cm"
cat >"$work/cm/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(kxcall 1 CONFIG REQUIRED)
add_executable(sender ../sender.c)
target_link_libraries(sender PRIVATE kxcall::kxcall)
add_executable(receiver ../receiver.c)
target_link_libraries(receiver PRIVATE kxcall::kxcall kxcall::kxwin)
CMAKE
cmake -S "$work/cm" -B "$work/cm/build" -DCMAKE_PREFIX_PATH="$staged/usr" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$work/cm.log" 2>&1 || { cat "$work/cm.log"; exit 1; }
cmake --build "$work/cm/build" >"$work/cm.log" 2>&1 || { cat "$work/cm.log"; exit 1; }
grep -q "$staged" "$work/cm/build/CMakeCache.txt" || { echo "find_package did not use the staged install"; exit 1; }

unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
export LD_LIBRARY_PATH=$libdir PATH=/usr/bin:/bin
for way in pc cm/build; do
  run_readme_examples "$work/$way" "$way"
  echo "built with ${way%/build}: sent and received through the staged relay"
done
