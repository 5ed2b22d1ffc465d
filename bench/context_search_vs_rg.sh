#!/usr/bin/env bash
# Repository search beside ripgrep.
#
# With no tree given: one generated tree of 5,000 source files (about
# 1.2 KB each, under the search index's working limits); times `rg` with
# the pattern, then runs bench_context_search.
#
# With a tree and words: for each word, rounds that alternate
# `rg -c -i -F word tree` and bench_context_search (a warm search in a
# process that holds the index, and one in a new engine over the index
# saved on disk: the word index and the passages as a new process reads
# them), then `qvl context find word` as a person runs it in the tree (a
# new process; it answers by search when no symbol has the name), and says
# how many of the files among the passages rg also finds.
#
# Usage: bash bench/context_search_vs_rg.sh [build/dev] [tree word...]
set -euo pipefail
build=${1:-build/dev}
bench="$build/bench/bench_context_search"
qvl=$(cd "$(dirname "$build/bin/qvl")" && pwd)/qvl
[[ -x "$bench" ]] || { echo "build $bench first"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [[ $# -ge 3 ]]; then
  tree=$(cd "$2" && pwd)
  shift 2
  echo "tree: $tree: $(find "$tree" -type f -not -path '*/.quorvel/*' | wc -l) files, $(du -sb --exclude=.quorvel "$tree" | cut -f1) bytes"
  for word in "$@"; do
    echo "=== $word"
    # The index is built once before the rounds: the rounds are warm.
    HOME="$work" QVL_SEARCH_TREE="$tree" QVL_SEARCH_QUERY="$word" "$bench" --benchmark_filter=BM_SearchWarm$ \
      --benchmark_min_time=0.01 > /dev/null 2>&1
    for round in 1 2 3; do
      start=$(date +%s%N)
      files=$(rg -c -i -F "$word" "$tree" | wc -l || true)
      end=$(date +%s%N)
      echo "round $round  rg -c -i -F $word: $(( (end - start) / 1000000 )) ms wall, $files files"
      HOME="$work" QVL_SEARCH_TREE="$tree" QVL_SEARCH_QUERY="$word" QVL_SEARCH_HITS_OUT="$work/hits" "$bench" \
        --benchmark_min_time=0.2 2>/dev/null | grep -E '^BM_' | sed "s/^/round $round  /"
    if [[ -x "$qvl" ]]; then
      start=$(date +%s%N)
      (cd "$tree" && HOME="$work" "$qvl" context find "$word" --no-wait > /dev/null 2>&1) || true
      end=$(date +%s%N)
      echo "round $round  qvl context find $word (new process): $(( (end - start) / 1000000 )) ms wall"
    fi
    done
    rg -l -i -F "$word" "$tree" | sed "s|^$tree/||" | sort -u > "$work/rg"
    sort -u "$work/hits" > "$work/ours"
    echo "passages from $(wc -l < "$work/ours") files; $(comm -12 "$work/ours" "$work/rg" | wc -l) of them among rg's $(wc -l < "$work/rg")"
  done
  exit 0
fi
tree="$work/tree"
for i in $(seq 0 4999); do
  d="$tree/pkg$((i / 100))"
  mkdir -p "$d"
  word=$([ $((i % 250)) -eq 0 ] && echo backoff || echo delay)
  cat > "$d/file$i.go" <<GO
package pkg$((i / 100))

// Retry$i calls fn until it succeeds, waiting with a $word between tries.
// It gives up after the limit and returns the last error it saw.
func Retry$i(fn func() error, limit int) error {
	var err error
	for attempt := 0; attempt < limit; attempt++ {
		if err = fn(); err == nil {
			return nil
		}
		wait$i(attempt)
	}
	return err
}

// wait$i sleeps a little longer after every failed attempt.
func wait$i(attempt int) {
	n := attempt * attempt
	_ = n
}

// Name$i names the retry loop for the logs and the metrics of the service.
func Name$i() string { return "retry-$i" }
GO
done
echo "tree: $(find "$tree" -type f | wc -l) files, $(du -sb "$tree" | cut -f1) bytes"
echo "--- rg backoff (five runs)"
for i in 1 2 3 4 5; do
  /usr/bin/time -f "rg: %e s wall" rg -c backoff "$tree" > /dev/null 2> "$work/t" || true
  tail -1 "$work/t"
done
if command -v hyperfine > /dev/null; then hyperfine -N --warmup 2 "rg -c backoff $tree" 2>&1 | grep -E "Time|Range"; fi
echo "--- bench_context_search"
HOME="$work" QVL_SEARCH_TREE="$tree" QVL_SEARCH_QUERY=backoff "$bench" --benchmark_min_time=0.5
