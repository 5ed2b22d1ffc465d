#!/usr/bin/env bash
# The conversation listing over 2,000 files and a page of a 100 MB
# conversation, as a person's client asks the built runner for them
# (bench/conversations_vs_find.sh: GET /sessions and GET .../transcript with
# curl, the runner pinned beside find and wc on the same cores, rounds
# alternating, answers checked, every round's ratio printed); then, labelled
# as in-process, the library's own figures from bench_sessions.
# Usage: bash bench/sessions_vs_find_jq.sh [build/dev]      ROUNDS, BIG_MB, CPUS as there
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
[[ -x "$build/bin/qvl-runner" ]] || { echo "build $build/bin/qvl-runner first"; exit 1; }
echo "--- the built runner beside find and wc (whole processes)"
RUNNER="$(pwd)/$build/bin/qvl-runner" bash bench/conversations_vs_find.sh
if [[ -x "$build/bench/bench_sessions" ]]; then
  inputs=$(mktemp -d)
  trap 'rm -rf "$inputs"' EXIT
  echo "--- bench_sessions (in-process, three runs)"
  QVL_BENCH_INPUTS=$inputs "$build/bench/bench_sessions" --benchmark_repetitions=3 2>&1 | grep -E '^BM_' |
    sed 's/^/in-process: /'
fi
