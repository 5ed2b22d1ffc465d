#!/usr/bin/env bash
# The memory graph over 6,000 notes (in-process, bench_memgraph) beside
# GNU grep finding the same wiki links, task keys and decision numbers in
# the same files (one process reading every note once).
# Usage: bash bench/memgraph_vs_grep.sh [build/dev]
set -euo pipefail
build=${1:-build/dev}
[[ -x "$build/bench/bench_memgraph" ]] || { echo "build $build/bench/bench_memgraph first (cmake --build --preset dev --target bench_memgraph)"; exit 1; }
inputs=$(mktemp -d)
trap 'rm -rf "$inputs"' EXIT
echo "--- bench_memgraph (three runs, in-process)"
QVL_BENCH_INPUTS=$inputs "$build/bench/bench_memgraph" --benchmark_repetitions=3 2>&1 | grep -E '^BM_'
echo "--- the notes: $(find "$inputs" -name '*.md' | wc -l) files, $(du -sh "$inputs" | cut -f1)"
echo "--- grep -rhoE over the same notes"
hyperfine --warmup 1 --runs 5 \
  "grep -rhoE '\\[\\[[^]|#]+|(QVL|AGT|TASK)-[0-9]+|(decisions/|decision[[:space:]]+)[0-9]{4}' $inputs/home/.claude/projects $inputs/ws > /dev/null" \
  2>&1 | grep -E 'Benchmark|Time'
