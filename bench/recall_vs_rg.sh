#!/usr/bin/env bash
# The recall index beside ripgrep over one tree: builds a copy of part of
# the system's Boost headers (or uses QVL_RECALL_TREE), runs the recall
# benchmark, then times rg for the same word over the same tree.
#
# With QVL_RECALL_ROUNDS=N it runs N alternating rounds of the cold build
# instead: this build's bench program, the one QVL_RECALL_OTHER names (for
# example an older build's bench_recall_index) when set, and rg over the
# same tree, each round printing the cold build (in-process: the mean of
# the bench program's three builds) and the rg passes (as a person runs it).
set -euo pipefail
tree=${QVL_RECALL_TREE:-/tmp/qvl-recall-tree}
query=${QVL_RECALL_QUERY:-allocator}
bench=${QVL_RECALL_BENCH:-./build/dev/bench/bench_recall_index}
if [ -z "${QVL_RECALL_TREE:-}" ]; then
  rm -rf "$tree" && mkdir -p "$tree"
  # Text and source files within the index's limits: about 3,000 headers.
  (cd /usr/include/boost && find asio beast container intrusive json -name '*.hpp' | head -3000 |
    while read -r f; do mkdir -p "$tree/$(dirname "$f")" && cp "$f" "$tree/$f"; done)
fi
echo "files: $(find "$tree" -type f | wc -l), bytes: $(du -sb "$tree" | cut -f1)"
if [ -z "${QVL_RECALL_ROUNDS:-}" ]; then
  QVL_RECALL_TREE=$tree QVL_RECALL_QUERY=$query "$bench"
  echo "rg over the same tree (5 runs):"
  for i in 1 2 3 4 5; do /usr/bin/time -f "%e s" rg -c -- "$query" "$tree" >/dev/null; done
  exit 0
fi
store=$(mktemp -d)
trap 'rm -rf "$store"' EXIT
cold() {
  QVL_RECALL_TREE=$tree QVL_RECALL_STORE=$store/s QVL_RECALL_QUERY=$query "$1" --benchmark_filter=ColdBuild 2>/dev/null |
    awk '/^BM_ColdBuild/ {print $2; exit}'
}
ms_now() { date +%s%N; }
for round in $(seq 1 "$QVL_RECALL_ROUNDS"); do
  this=$(cold "$bench")
  other=""
  if [ -n "${QVL_RECALL_OTHER:-}" ]; then other=$(cold "$QVL_RECALL_OTHER"); fi
  passes=()
  for i in 1 2 3 4 5; do
    t0=$(ms_now)
    rg -c -- "$query" "$tree" >/dev/null || true
    passes+=($(( ($(ms_now) - t0) / 1000000 )))
  done
  sorted=$(printf '%s\n' "${passes[@]}" | sort -n | tr '\n' ' ')
  med=$(printf '%s\n' "${passes[@]}" | sort -n | sed -n 3p)
  printf 'round %d: cold build %s ms%s; rg passes %s(median %s ms); cold / rg median %s\n' "$round" "$this" \
    "${other:+, other build $other ms}" "$sorted" "$med" "$(awk -v a="$this" -v b="$med" 'BEGIN {printf "%.1f", (b > 0 ? a / b : 0)}')"
done
