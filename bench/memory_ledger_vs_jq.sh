#!/usr/bin/env bash
# The fold of a 100,000-line memory ledger beside jq -c . over the same
# file. Runs bench_memory_ledger with QVL_BENCH_INPUTS set (it writes the
# ledger there), then hyperfine over jq.
# Usage: bash bench/memory_ledger_vs_jq.sh [build/bench]
set -euo pipefail
build=${1:-build/dev}
[[ -x "$build/bench/bench_memory_ledger" ]] || { echo "build $build/bench/bench_memory_ledger first (cmake --build --preset dev --target bench_memory_ledger)"; exit 1; }
inputs=$(mktemp -d)
trap 'rm -rf "$inputs"' EXIT
echo "--- bench_memory_ledger (three runs)"
QVL_BENCH_INPUTS=$inputs "$build/bench/bench_memory_ledger" --benchmark_repetitions=3 2>&1 | grep -E '^BM_'
echo "--- the ledger: $(wc -l < "$inputs/memory.jsonl") lines, $(du -h "$inputs/memory.jsonl" | cut -f1)"
echo "--- jq -c . over the same ledger"
hyperfine --warmup 1 --runs 5 "jq -c . $inputs/memory.jsonl > /dev/null" 2>&1 | grep -E 'Benchmark|Time'
