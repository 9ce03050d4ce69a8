#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Runs every fuzz target of a KRV_FUZZ build folder for a bounded time, from
# the seeds and kept crash inputs in the repository; what it learns goes to
# the build folder. Stops at the first target that finds a fault.
#   fuzz/run.sh BUILD_FOLDER SECONDS
set -euo pipefail
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
summary=()
for seeds in "$here"/corpus/*/; do
  name=$(basename "$seeds")
  work="$build/corpus/$name"
  mkdir -p "$work" "$build/artifacts"
  log="$build/fuzz_$name.log"
  echo "fuzz_$name: $seconds s"
  if ! "$build/fuzz_$name" "$work" "$seeds" "$here/regressions/$name" \
      -max_total_time="$seconds" -max_len=4200 -timeout=25 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name-" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz_$name found a fault; its input is under $build/artifacts/" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  summary+=("fuzz_$name: $runs executions in $seconds s, no fault")
done
printf '%s\n' "${summary[@]}"
