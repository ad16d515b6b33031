#!/usr/bin/env bash
# Builds the project and shows the road of one message.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
echo "demo: the end-to-end demonstration arrives with the command-line client; the build is ready in $build/bin"
