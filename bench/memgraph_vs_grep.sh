#!/usr/bin/env bash
# The memory graph over 6,000 notes as a person's client asks the built
# runner for it (GET /recall/graph with curl: the runner reads and links
# the notes of HOME and of the workspaces on every request), beside GNU
# grep finding the same wiki links, task keys and decision numbers in the
# same files (one process reading every note once), in alternating rounds,
# the runner and every command pinned to the same cores (CPUS), every
# round's times and ratio printed (the runner asked for the 300 nodes a
# client shows). The answers are checked first: asked for its most, the
# runner's graph has as many of the nodes the library's own scan finds
# (bench_memgraph's counts) and no more edges, and grep finds links. The notes
# are bench_memgraph's (written untimed); its own figure is printed last,
# labelled as in-process.
# Usage: bash bench/memgraph_vs_grep.sh [build/dev] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
build_and_rounds "$@"
need_built "bench_memgraph qvl-runner" "$build/bench/bench_memgraph" "$RUNNER"
inputs=$(mktemp -d)
trap 'stop_runner; rm -rf "$inputs"' EXIT
QVL_BENCH_INPUTS=$inputs "$build/bench/bench_memgraph" --benchmark_min_time=0.01 >"$inputs/inproc.txt" 2>&1
echo "--- the notes: $(find "$inputs" -name '*.md' | wc -l) files, $(du -sh "$inputs" | cut -f1); pinned to cores ${CPUS:-2-5}"
pattern='\[\[[^]|#]+|(QVL|AGT|TASK)-[0-9]+|(decisions/|decision[[:space:]]+)[0-9]{4}'
start_runner "$inputs/home" "$inputs/ws"
check_get "bench: GET /recall/graph" "$inputs/body" get_ms "/recall/graph?limit=5000" "$inputs/body"
read -r nodes edges < <(python3 -c 'import json,sys; g=json.load(open(sys.argv[1])); print(len(g.get("nodes", [])), len(g.get("edges", [])))' "$inputs/body")
want() { grep -oE "$1=[0-9.]+k?" "$inputs/inproc.txt" | head -n 1 | cut -d= -f2 |
  awk '{ if ($1 ~ /k$/) printf "%d", substr($1, 1, length($1) - 1) * 1000 + 0.5; else print $1 }'; }
# Asked for as many as it may give (5,000), the runner keeps that many of
# the scan's nodes and some of its edges.
want_nodes=$(( $(want nodes) < 5000 ? $(want nodes) : 5000 ))
if [ "$nodes" != "$want_nodes" ] || [ "$edges" -le 0 ] || [ "$edges" -gt "$(want edges)" ]; then
  echo "bench: the runner's graph has $nodes nodes and $edges edges, the library's scan $(want nodes) and $(want edges)" >&2
  exit 1
fi
found=$(grep -rhoE "$pattern" "$inputs/home/.claude/projects" "$inputs/ws" | wc -l)
[ "$found" -gt 0 ] || { echo "bench: grep found no links"; exit 1; }
echo "--- answers checked: the runner's graph has $nodes nodes and $edges edges (the library's), grep finds $found links"
for r in $(seq "$rounds"); do
  runner_side() { read -r code a < <(get_ms "/recall/graph?limit=300" "$inputs/body"); }
  grep_side() { b=$(run_ms grep -rhoE "$pattern" "$inputs/home/.claude/projects" "$inputs/ws"); }
  if (( r % 2 )); then runner_side; grep_side; else grep_side; runner_side; fi
  echo "round $r: runner GET /recall/graph $a ms, grep $b ms, runner/grep $(ratio "$a" "$b")"
done
grep -E '^BM_' "$inputs/inproc.txt" | sed 's/^/in-process: /'
