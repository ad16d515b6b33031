#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds everything and runs every test.
#
#   KX_SANITIZE=address,undefined scripts/test.sh
#   KX_SANITIZE=thread scripts/test.sh
# builds with clang and those sanitizers instead (in build-sanitize-<names>/,
# beside the plain build) and fails any test in which a process reported a
# finding.
# BUILD_DIR names another build directory, KX_JOBS the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=${KX_JOBS:-$(nproc)}
configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ -n "${KX_SANITIZE:-}" ]; then
  build=${BUILD_DIR:-build-sanitize-${KX_SANITIZE//,/-}}
  # Named for this tree only: builds that tests make of their own (a Debian
  # package, a staged install) keep the system's compiler.
  configure+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKX_SANITIZE="$KX_SANITIZE")
else
  build=${BUILD_DIR:-build}
fi
cmake -S . -B "$build" "${configure[@]}"
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 300
