#!/usr/bin/env bash
# The fold of a 100,000-line memory ledger as a person's client asks the
# built runner for it (GET /memory with curl: the runner reads and folds
# ~/.quorvel/memory.jsonl on every listing), beside `jq -c .` reading and
# writing every line of the same file, in alternating rounds, the runner and
# every command pinned to the same cores (CPUS), every round's times and
# ratio printed. The answers are checked first: jq gives every line back,
# and the runner lists every entry the ledger's fold keeps (as many as the
# library's own fold counts in bench_memory_ledger; the fold's rules, ids
# and retractions, are more than a jq line says). bench_memory_ledger
# writes the ledger (untimed); its own figure is printed last, labelled as
# in-process.
# Usage: bash bench/memory_ledger_vs_jq.sh [build/dev] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build_and_rounds "$@"
need_built "bench_memory_ledger qvl-runner" "$build/bench/bench_memory_ledger" "$RUNNER"
work=$(mktemp -d)
trap 'stop_runner; rm -rf "$work"' EXIT
mkdir -p "$work/in"
QVL_BENCH_INPUTS=$work/in "$build/bench/bench_memory_ledger" --benchmark_min_time=0.01 >"$work/inproc.txt" 2>&1
mkdir -p "$work/home/.quorvel" "$work/ws"
ledger="$work/home/.quorvel/memory.jsonl"
mv "$work/in/memory.jsonl" "$ledger"
echo "--- the ledger: $(wc -l < "$ledger") lines, $(du -h "$ledger" | cut -f1); pinned to cores ${CPUS:-2-5}"
start_runner "$work/home" "$work/ws"
check_get "bench: GET /memory" "$work/body" get_ms "/memory?limit=1000000" "$work/body"
listed=$(python3 -c 'import json,sys; v=json.load(open(sys.argv[1])); v=v if isinstance(v, list) else next(x for x in v.values() if isinstance(x, list)); print(len(v))' "$work/body")
kept=$(grep -oE 'entries=[0-9.]+k?' "$work/inproc.txt" | head -n 1 | cut -d= -f2)
kept=$(awk -v k="$kept" 'BEGIN { if (k ~ /k$/) printf "%d", substr(k, 1, length(k) - 1) * 1000 + 0.5; else print k }')
[ "$listed" = "$kept" ] || { echo "bench: the runner lists $listed entries, the library's fold keeps $kept"; exit 1; }
lines=$(jq -c . "$ledger" | wc -l)
[ "$lines" = "$(wc -l < "$ledger")" ] || { echo "bench: jq gave $lines lines back"; exit 1; }
echo "--- answers checked: the runner lists $listed entries (the fold's), jq gives all $lines lines"
for r in $(seq "$rounds"); do
  runner_side() { read -r code a < <(get_ms "/memory?limit=1000000" "$work/body"); }
  jq_side() { b=$(run_ms jq -c . "$ledger"); }
  if (( r % 2 )); then runner_side; jq_side; else jq_side; runner_side; fi
  echo "round $r: runner GET /memory $a ms, jq -c . $b ms, runner/jq $(ratio "$a" "$b")"
done
grep -E '^BM_' "$work/inproc.txt" | sed 's/^/in-process: /'
