#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/fuzz.sh [SECONDS] [TARGET...]
#
# Builds the fuzz targets (clang, libFuzzer, address and undefined-behaviour
# sanitizers) in build-fuzz/ and runs each for SECONDS (default 60) from its
# seed corpus in fuzz/corpus/<target>/, each in a network namespace of its
# own. Inputs that reach new code are kept in build-fuzz/fuzz-corpus/<target>/
# (the seeds in the tree stay as they are); an input that makes a target fail
# is saved in build-fuzz/fuzz-crashes/<target>/ and fails the run.
#
#   KX_FUZZ_RUNS=N     stop each target after N inputs instead of after SECONDS
#   KX_FUZZ_PARALLEL=N run up to N targets at once (default 1)
#   KX_JOBS=N          parallel build jobs
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=${FUZZ_BUILD_DIR:-build-fuzz}
parallel=${KX_FUZZ_PARALLEL:-1}

scripts/setup.sh
export CC=clang CXX=clang++
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKX_SANITIZE=address,undefined -DKX_FUZZ=ON \
  -DKX_BUILD_TESTS=OFF -DKX_WITH_GUI=OFF >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j"${KX_JOBS:-$(nproc)}" --target kx_fuzz_targets

if (($#)); then
  targets=("$@")
else
  targets=()
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

# Where the machine allows it, a network namespace of its own: names, inboxes
# and windows cannot meet another run's, and no input reaches the network.
isolate=(testsupport/run_isolated.sh)
testsupport/run_isolated.sh true 2>/dev/null || isolate=()

limit=(-max_total_time="$seconds")
[ -n "${KX_FUZZ_RUNS:-}" ] && limit=(-runs="$KX_FUZZ_RUNS")

run_one() {
  local target=$1
  local corpus=$build/fuzz-corpus/$target crashes=$build/fuzz-crashes/$target log=$build/fuzz-logs/$target.log
  mkdir -p "$corpus" "$crashes" "$(dirname "$log")"
  local started=$SECONDS status=0
  "${isolate[@]}" "$build/bin/$target" "${limit[@]}" -timeout=10 -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if ((status != 0)); then
    echo "$target: FAILED (exit $status) after $((SECONDS - started)) s; see $log and $crashes/"
    tail -n 40 "$log"
    echo failed >"$results/$target"
    return 1
  fi
  echo "$target: ${runs:-?} executions in $((SECONDS - started)) s, no failure"
  echo passed >"$results/$target"
}

# One word per target run, counted at the end (targets may run at once).
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
failed=0
pids=()
for target in "${targets[@]}"; do
  [ -x "$build/bin/$target" ] || { echo "$target: no such fuzz target in $build/bin"; failed=1; continue; }
  if ((parallel > 1)); then
    run_one "$target" &
    pids+=($!)
    while (($(jobs -rp | wc -l) >= parallel)); do wait -n || failed=1; done
  else
    run_one "$target" || failed=1
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
passed_count=$(grep -lx passed "$results"/* 2>/dev/null | wc -l)
echo "fuzz: $passed_count passed, $((${#targets[@]} - passed_count)) failed"
exit "$failed"
