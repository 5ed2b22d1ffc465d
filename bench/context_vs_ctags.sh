#!/usr/bin/env bash
# The context index beside universal-ctags on the same tree of about 5,000
# source files: copies folders of the Boost headers into a temporary tree
# (or uses $QVL_CONTEXT_TREE), times `ctags -R` there, then runs
# bench_context. Usage: bash bench/context_vs_ctags.sh [build/dev]
set -euo pipefail
build=${1:-build/dev}
bench="$build/bench/bench_context"
[[ -x "$bench" ]] || { echo "build $bench first (cmake --build --preset dev --target bench_context)"; exit 1; }
home=$(mktemp -d)
trap 'rm -rf "$home" ${made:+"$made"}' EXIT
tree=${QVL_CONTEXT_TREE:-}
if [[ -z "$tree" ]]; then
  made=$(mktemp -d)
  tree="$made/tree"
  mkdir -p "$tree"
  for d in /usr/include/boost/*/; do
    cp -r "$d" "$tree/"
    n=$(find "$tree" -type f \( -name '*.hpp' -o -name '*.h' -o -name '*.cpp' \) | wc -l)
    (( n >= 5000 )) && break
  done
fi
files=$(find "$tree" -type f | wc -l)
bytes=$(du -sb "$tree" | cut -f1)
echo "tree: $tree ($files files, $bytes bytes)"
echo "--- ctags -R (three runs)"
for i in 1 2 3; do
  rm -f "$home/tags"
  /usr/bin/time -f "ctags -R: %e s wall, %U s user" ctags -R -f "$home/tags" "$tree" 2>&1 | tail -1
done
echo "--- bench_context"
HOME="$home" QVL_CONTEXT_TREE="$tree" "$bench" --benchmark_min_time=0.2
