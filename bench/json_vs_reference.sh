#!/usr/bin/env bash
# The JSON decoder beside simdjson's DOM parser (one parser reused) and the
# encoder beside Boost.JSON, on the same 1 MB and 50 MB documents, pinned
# to one core (taskset): bench_json_vs_reference runs both sides in one
# process, call by call in turns, checks that they give the same answer
# and prints every round's ratio. These are in-process figures: both sides
# are libraries.
#
#   bash bench/json_vs_reference.sh [build/dev]       ROUNDS=5 CPU=3 to change
#   QVL_BENCH_ALLOC=runner bash bench/json_vs_reference.sh   under the runner's allocator settings
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
bin="$build/bench/bench_json_vs_reference"
[[ -x "$bin" ]] || { echo "build $bin first (cmake --build $build --target bench_json_vs_reference)"; exit 1; }
for mode in decode encode; do
  for mb in 1 50; do
    echo "--- $mode, $mb MB (goal: at most ${GOAL:-$([ "$mode" = decode ] && echo 1.25 || echo 1.0)})"
    taskset -c "${CPU:-3}" "$bin" "$mode" "$mb" "${ROUNDS:-5}"
  done
done
