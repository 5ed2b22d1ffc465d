#!/usr/bin/env bash
# The conversation listing beside find over the same 2,000 files, and one
# transcript page of a 100 MB conversation beside jq -c . over the same
# file. Runs bench_sessions with QVL_BENCH_INPUTS set (it writes the files
# there), then hyperfine over find and jq.
# Usage: bash bench/sessions_vs_find_jq.sh [build/dev]
set -euo pipefail
build=${1:-build/dev}
[[ -x "$build/bench/bench_sessions" ]] || { echo "build $build/bench/bench_sessions first (cmake --build --preset dev --target bench_sessions)"; exit 1; }
inputs=$(mktemp -d)
trap 'rm -rf "$inputs"' EXIT
echo "--- bench_sessions (three runs)"
QVL_BENCH_INPUTS=$inputs "$build/bench/bench_sessions" --benchmark_repetitions=3 2>&1 | grep -E '^BM_'
echo "--- find over the same folders"
hyperfine -N --warmup 3 --runs 20 \
  "find $inputs/claude/projects -mindepth 2 -maxdepth 2 -name '*.jsonl' -printf '%T@ %s %p\n'" \
  "find $inputs/codex/sessions -name 'rollout-*.jsonl' -printf '%T@ %s %p\n'" 2>&1 | grep -E 'Benchmark|Time'
echo "--- jq -c . over the 100 MB conversation"
hyperfine --warmup 1 --runs 3 "jq -c . $inputs/big.jsonl > /dev/null" 2>&1 | grep -E 'Benchmark|Time'
