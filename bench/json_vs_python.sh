#!/usr/bin/env bash
# The JSON decoder and the journal fold beside Python's json.loads over the
# same bytes: runs bench_json's 1 MB decode and bench_journal's Fold with
# QVL_BENCH_INPUTS set, so they write their inputs, then bench/json_loads.py
# on those files. Usage: bash bench/json_vs_python.sh [build/dev]
set -euo pipefail
build=${1:-build/dev}
for b in bench_json bench_journal; do
  [[ -x "$build/bench/$b" ]] || { echo "build $build/bench/$b first (cmake --build --preset dev --target $b)"; exit 1; }
done
inputs=$(mktemp -d)
trap 'rm -rf "$inputs"' EXIT
echo "--- bench_json (1 MB decode, three runs)"
QVL_BENCH_INPUTS=$inputs "$build/bench/bench_json" --benchmark_filter='Unmarshal1MB' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=false 2>&1 | grep -E '^BM_'
echo "--- bench_journal (Fold of 100,000 events, three runs)"
QVL_BENCH_INPUTS=$inputs "$build/bench/bench_journal" --benchmark_filter='Fold_100k' --benchmark_repetitions=3 \
  2>&1 | grep -E '^BM_'
echo "--- python3 json.loads over the same bytes"
python3 "$(dirname "$0")/json_loads.py" "$inputs"
